<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name>Maintenance</name>
    <message>
        <location filename="../AppDelegate.cpp" line="18"/>
        <source>Repairing Orvex Core...</source>
        <comment>Script operation title</comment>
        <translation>Orvex Core wird repariert...</translation>
    </message>
    <message>
        <location filename="../AppDelegate.cpp" line="23"/>
        <source>Uninstalling Orvex Core...</source>
        <comment>Script operation title</comment>
        <translation>Orvex Core wird deinstalliert...</translation>
    </message>
</context>
<context>
    <name>Welcome</name>
    <message>
        <location filename="../Main/Welcome.ui" line="9"/>
        <source>Orvex Maintenance Tool</source>
        <translation>Orvex Maintenance Tool</translation>
    </message>
    <message>
        <location filename="../Main/Welcome.ui" line="20"/>
        <source>Orvex Core Maintenance</source>
        <translation>Wartung von Orvex Core</translation>
    </message>
    <message>
        <location filename="../Main/Welcome.ui" line="30"/>
        <source>Repair reinstalls the system files of Orvex Core and restarts its service. Uninstall removes Orvex Core from this computer. Both ask for administrator rights.</source>
        <translation>„Reparieren“ installiert die Systemdateien von Orvex Core neu und startet seinen Dienst neu. „Deinstallieren“ entfernt Orvex Core von diesem Computer. Für beides sind Administratorrechte erforderlich.</translation>
    </message>
    <message>
        <location filename="../Main/Welcome.ui" line="59"/>
        <source>Uninstall</source>
        <translation>Deinstallieren</translation>
    </message>
    <message>
        <location filename="../Main/Welcome.ui" line="64"/>
        <source>Repair</source>
        <translation>Reparieren</translation>
    </message>
</context>
<context>
    <name>WelcomeViewController</name>
    <message>
        <location filename="../WelcomeViewController.cpp" line="34"/>
        <source>Administrator rights were refused, so nothing was changed. Ask an administrator of this computer to repair or uninstall Orvex Core.</source>
        <translation>Die Administratorrechte wurden verweigert, daher wurde nichts geändert. Bitten Sie einen Administrator dieses Computers, Orvex Core zu reparieren oder zu deinstallieren.</translation>
    </message>
    <message>
        <location filename="../WelcomeViewController.cpp" line="37"/>
        <source>The authentication was cancelled, so nothing was changed. Choose Repair or Uninstall to try again.</source>
        <translation>Die Authentifizierung wurde abgebrochen, daher wurde nichts geändert. Wählen Sie „Reparieren“ oder „Deinstallieren“, um es erneut zu versuchen.</translation>
    </message>
    <message>
        <location filename="../WelcomeViewController.cpp" line="40"/>
        <source>Administrator rights cannot be asked for: no authentication agent is running in this session to ask for the password, so nothing was changed. Start one (most desktops do so by themselves), then choose Repair or Uninstall again.</source>
        <translation>Administratorrechte können nicht angefordert werden: In dieser Sitzung läuft kein Authentifizierungsagent, der nach dem Passwort fragen könnte, daher wurde nichts geändert. Starten Sie einen (die meisten Arbeitsumgebungen erledigen das selbst) und wählen Sie dann erneut „Reparieren“ oder „Deinstallieren“.</translation>
    </message>
    <message>
        <location filename="../WelcomeViewController.cpp" line="44"/>
        <source>Administrator rights cannot be asked for: the authorization service did not answer, so nothing was changed.</source>
        <translation>Administratorrechte können nicht angefordert werden: Der Autorisierungsdienst hat nicht geantwortet, daher wurde nichts geändert.</translation>
    </message>
</context>
</TS>
