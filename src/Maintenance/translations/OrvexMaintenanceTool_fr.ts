<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fr">
<context>
    <name>Maintenance</name>
    <message>
        <location filename="../AppDelegate.cpp" line="18"/>
        <source>Repairing Orvex Core...</source>
        <comment>Script operation title</comment>
        <translation>Réparation d’Orvex Core...</translation>
    </message>
    <message>
        <location filename="../AppDelegate.cpp" line="23"/>
        <source>Uninstalling Orvex Core...</source>
        <comment>Script operation title</comment>
        <translation>Désinstallation d’Orvex Core...</translation>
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
        <translation>Maintenance d’Orvex Core</translation>
    </message>
    <message>
        <location filename="../Main/Welcome.ui" line="30"/>
        <source>Repair reinstalls the system files of Orvex Core and restarts its service. Uninstall removes Orvex Core from this computer. Both ask for administrator rights.</source>
        <translation>« Réparer » réinstalle les fichiers système d’Orvex Core et redémarre son service. « Désinstaller » supprime Orvex Core de cet ordinateur. Les deux demandent des droits d’administrateur.</translation>
    </message>
    <message>
        <location filename="../Main/Welcome.ui" line="59"/>
        <source>Uninstall</source>
        <translation>Désinstaller</translation>
    </message>
    <message>
        <location filename="../Main/Welcome.ui" line="64"/>
        <source>Repair</source>
        <translation>Réparer</translation>
    </message>
</context>
<context>
    <name>WelcomeViewController</name>
    <message>
        <location filename="../WelcomeViewController.cpp" line="34"/>
        <source>Administrator rights were refused, so nothing was changed. Ask an administrator of this computer to repair or uninstall Orvex Core.</source>
        <translation>Les droits d’administrateur ont été refusés ; rien n’a donc été modifié. Demandez à un administrateur de cet ordinateur de réparer ou de désinstaller Orvex Core.</translation>
    </message>
    <message>
        <location filename="../WelcomeViewController.cpp" line="37"/>
        <source>The authentication was cancelled, so nothing was changed. Choose Repair or Uninstall to try again.</source>
        <translation>L’authentification a été annulée ; rien n’a donc été modifié. Choisissez « Réparer » ou « Désinstaller » pour réessayer.</translation>
    </message>
    <message>
        <location filename="../WelcomeViewController.cpp" line="40"/>
        <source>Administrator rights cannot be asked for: no authentication agent is running in this session to ask for the password, so nothing was changed. Start one (most desktops do so by themselves), then choose Repair or Uninstall again.</source>
        <translation>Les droits d’administrateur ne peuvent pas être demandés : aucun agent d’authentification ne fonctionne dans cette session pour demander le mot de passe ; rien n’a donc été modifié. Lancez-en un (la plupart des bureaux le font d’eux-mêmes), puis choisissez à nouveau « Réparer » ou « Désinstaller ».</translation>
    </message>
    <message>
        <location filename="../WelcomeViewController.cpp" line="44"/>
        <source>Administrator rights cannot be asked for: the authorization service did not answer, so nothing was changed.</source>
        <translation>Les droits d’administrateur ne peuvent pas être demandés : le service d’autorisation n’a pas répondu ; rien n’a donc été modifié.</translation>
    </message>
</context>
</TS>
