<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<!-- A translation for the tests only: shows that the window's texts come from a translator. -->
<TS version="2.1" language="eo">
<context>
    <name>MainUnit</name>
    <message>
        <source>Error</source>
        <translation>Eraro</translation>
    </message>
</context>
<context>
    <name>TForm1</name>
    <message>
        <source>Glimberry control</source>
        <translation>Glimberry-regilo</translation>
    </message>
    <message>
        <source>Use device</source>
        <translation>Uzi aparaton</translation>
    </message>
    <message>
        <source>Hue</source>
        <translation>Nuanco</translation>
    </message>
    <message>
        <source>Device color</source>
        <translation>Aparata koloro</translation>
    </message>
    <message>
        <source>use at  startup</source>
        <translation>uzi je starto</translation>
    </message>
    <message>
        <source>One device connected</source>
        <translation>Unu aparato konektita</translation>
    </message>
</context>
<context>
    <name>TImage</name>
    <message>
        <source>%1, hue %2, saturation %3, luminance %4</source>
        <translation>%1, nuanco %2, saturiĝo %3, lumeco %4</translation>
    </message>
</context>
<context>
    <name>TStatusBar</name>
    <message>
        <source>Resize window</source>
        <translation>Ŝanĝi grandon de la fenestro</translation>
    </message>
</context>
</TS>
