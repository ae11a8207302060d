<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fr">
<context>
    <name>Maintenance</name>
    <message>
        <source>Repairing Orvex Core...</source>
        <comment>Script operation title</comment>
        <translation>Réparation d’Orvex Core...</translation>
    </message>
    <message>
        <source>Uninstalling Orvex Core...</source>
        <comment>Script operation title</comment>
        <translation>Désinstallation d’Orvex Core...</translation>
    </message>
</context>
</TS>
