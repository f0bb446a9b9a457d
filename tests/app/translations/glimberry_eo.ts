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
        <source>Hue</source>
        <translation>Nuanco</translation>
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
</TS>
