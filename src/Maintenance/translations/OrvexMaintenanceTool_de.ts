<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name>Maintenance</name>
    <message>
        <source>Repairing Orvex Core...</source>
        <comment>Script operation title</comment>
        <translation>Orvex Core wird repariert...</translation>
    </message>
    <message>
        <source>Uninstalling Orvex Core...</source>
        <comment>Script operation title</comment>
        <translation>Orvex Core wird deinstalliert...</translation>
    </message>
</context>
</TS>
