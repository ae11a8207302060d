<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>AutoUninstaller</name>
    <message>
        <location filename="../AutoUninstaller.ui" line="14"/>
        <source>Orvex Kelvo Core</source>
        <translation>Orvex Kelvo Core</translation>
    </message>
    <message>
        <location filename="../AutoUninstaller.ui" line="38"/>
        <source>Orvex Kelvo Core is no longer needed</source>
        <translation>Orvex Kelvo Core wird nicht mehr benötigt</translation>
    </message>
    <message>
        <location filename="../AutoUninstaller.ui" line="48"/>
        <source>No application that works with Orvex pens is installed any more. You can uninstall Orvex Kelvo Core now, or keep it for applications you install later.</source>
        <translation>Es ist keine Anwendung mehr installiert, die mit Orvex-Stiften arbeitet. Sie können Orvex Kelvo Core jetzt deinstallieren oder für Anwendungen behalten, die Sie später installieren.</translation>
    </message>
    <message>
        <location filename="../AutoUninstaller.ui" line="86"/>
        <source>Keep It</source>
        <translation>Behalten</translation>
    </message>
    <message>
        <location filename="../AutoUninstaller.ui" line="93"/>
        <source>Uninstall…</source>
        <translation>Deinstallieren …</translation>
    </message>
</context>
<context>
    <name>UninstallLaunch</name>
    <message>
        <location filename="../UninstallLaunch.cpp" line="89"/>
        <source>Orvex Core was not uninstalled</source>
        <translation>Orvex Core wurde nicht deinstalliert</translation>
    </message>
    <message>
        <location filename="../UninstallLaunch.cpp" line="92"/>
        <source>Nothing was changed: the Orvex Maintenance Tool could not be started (%1).</source>
        <translation>Es wurde nichts geändert: Das Orvex Maintenance Tool konnte nicht gestartet werden (%1).</translation>
    </message>
    <message>
        <location filename="../UninstallLaunch.cpp" line="100"/>
        <source>Nothing was changed: administrator rights were refused. Ask an administrator of this computer to uninstall Orvex Core.</source>
        <translation>Es wurde nichts geändert: Die Administratorrechte wurden verweigert. Bitten Sie einen Administrator dieses Computers, Orvex Core zu deinstallieren.</translation>
    </message>
    <message>
        <location filename="../UninstallLaunch.cpp" line="105"/>
        <source>Nothing was changed: the authentication was cancelled. The Orvex Maintenance Tool can uninstall Orvex Core later.</source>
        <translation>Es wurde nichts geändert: Die Authentifizierung wurde abgebrochen. Das Orvex Maintenance Tool kann Orvex Core auch später deinstallieren.</translation>
    </message>
    <message>
        <location filename="../UninstallLaunch.cpp" line="110"/>
        <source>Nothing was changed: no authentication agent is running in this session to ask for the administrator password.</source>
        <translation>Es wurde nichts geändert: In dieser Sitzung läuft kein Authentifizierungsagent, der nach dem Administratorpasswort fragen könnte.</translation>
    </message>
    <message>
        <location filename="../UninstallLaunch.cpp" line="115"/>
        <source>Nothing was changed: administrator rights cannot be asked for, as the authorization service did not answer.</source>
        <translation>Es wurde nichts geändert: Administratorrechte können nicht angefordert werden, weil der Autorisierungsdienst nicht geantwortet hat.</translation>
    </message>
    <message>
        <location filename="../UninstallLaunch.cpp" line="126"/>
        <source>The Orvex Maintenance Tool was ended by signal %1 (SIG%2), so Orvex Core may still be installed.</source>
        <translation>Das Orvex Maintenance Tool wurde durch das Signal %1 (SIG%2) beendet, daher ist Orvex Core möglicherweise noch installiert.</translation>
    </message>
    <message>
        <location filename="../UninstallLaunch.cpp" line="132"/>
        <source>The Orvex Maintenance Tool stopped with status %1, so Orvex Core may still be installed.</source>
        <translation>Das Orvex Maintenance Tool wurde mit dem Status %1 beendet, daher ist Orvex Core möglicherweise noch installiert.</translation>
    </message>
</context>
</TS>
