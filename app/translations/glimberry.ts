<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1">
<context>
    <name>MainUnit</name>
    <message>
        <source>Error</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Mivra-api init failed: </source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>TForm1</name>
    <message>
        <source>Glimberry control</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Use device</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Choose device in the list</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Hue</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Saturation</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Luminance</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Device color</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>use at  startup</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Makes sure the device will use this color as default at startup time. </source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>No Mivra-Color connected</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>One device connected</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source> devices connected</source>
        <extracomment>Follows the number of lamps, as in &quot;3 devices connected&quot;.</extracomment>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>TImage</name>
    <message>
        <source>%1, hue %2, saturation %3, luminance %4</source>
        <extracomment>What a screen reader says of the colour preview: the colour as #RRGGBB (%1), then the hue (%2), saturation (%3) and luminance (%4) of the sliders, each 0-255.</extracomment>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>no lamp</source>
        <extracomment>What a screen reader says of the crossed-out preview when no lamp is listed.</extracomment>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>colour unknown</source>
        <extracomment>What a screen reader says of the crossed-out preview when the lamp could not be read.</extracomment>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>TStatusBar</name>
    <message>
        <source>Resize window</source>
        <extracomment>What a screen reader calls the grip in the corner of the status bar.</extracomment>
        <translation type="unfinished"></translation>
    </message>
</context>
</TS>
