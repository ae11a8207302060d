<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fr_FR">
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
        <translation>Orvex Kelvo Core n’est plus nécessaire</translation>
    </message>
    <message>
        <location filename="../AutoUninstaller.ui" line="48"/>
        <source>No application that works with Orvex pens is installed any more. You can uninstall Orvex Kelvo Core now, or keep it for applications you install later.</source>
        <translation>Aucune application compatible avec les stylos Orvex n’est plus installée. Vous pouvez désinstaller Orvex Kelvo Core maintenant, ou le conserver pour des applications que vous installerez plus tard.</translation>
    </message>
    <message>
        <location filename="../AutoUninstaller.ui" line="86"/>
        <source>Keep It</source>
        <translation>Conserver</translation>
    </message>
    <message>
        <location filename="../AutoUninstaller.ui" line="93"/>
        <source>Uninstall…</source>
        <translation>Désinstaller…</translation>
    </message>
</context>
<context>
    <name>UninstallLaunch</name>
    <message>
        <location filename="../UninstallLaunch.cpp" line="89"/>
        <source>Orvex Core was not uninstalled</source>
        <translation>Orvex Core n’a pas été désinstallé</translation>
    </message>
    <message>
        <location filename="../UninstallLaunch.cpp" line="92"/>
        <source>Nothing was changed: the Orvex Maintenance Tool could not be started (%1).</source>
        <translation>Rien n’a été modifié : l’outil Orvex Maintenance Tool n’a pas pu être lancé (%1).</translation>
    </message>
    <message>
        <location filename="../UninstallLaunch.cpp" line="100"/>
        <source>Nothing was changed: administrator rights were refused. Ask an administrator of this computer to uninstall Orvex Core.</source>
        <translation>Rien n’a été modifié : les droits d’administrateur ont été refusés. Demandez à un administrateur de cet ordinateur de désinstaller Orvex Core.</translation>
    </message>
    <message>
        <location filename="../UninstallLaunch.cpp" line="105"/>
        <source>Nothing was changed: the authentication was cancelled. The Orvex Maintenance Tool can uninstall Orvex Core later.</source>
        <translation>Rien n’a été modifié : l’authentification a été annulée. L’outil Orvex Maintenance Tool peut désinstaller Orvex Core plus tard.</translation>
    </message>
    <message>
        <location filename="../UninstallLaunch.cpp" line="110"/>
        <source>Nothing was changed: no authentication agent is running in this session to ask for the administrator password.</source>
        <translation>Rien n’a été modifié : aucun agent d’authentification ne fonctionne dans cette session pour demander le mot de passe administrateur.</translation>
    </message>
    <message>
        <location filename="../UninstallLaunch.cpp" line="115"/>
        <source>Nothing was changed: administrator rights cannot be asked for, as the authorization service did not answer.</source>
        <translation>Rien n’a été modifié : les droits d’administrateur ne peuvent pas être demandés, car le service d’autorisation n’a pas répondu.</translation>
    </message>
    <message>
        <location filename="../UninstallLaunch.cpp" line="126"/>
        <source>The Orvex Maintenance Tool was ended by signal %1 (SIG%2), so Orvex Core may still be installed.</source>
        <translation>L’outil Orvex Maintenance Tool a été arrêté par le signal %1 (SIG%2) ; Orvex Core est donc peut-être encore installé.</translation>
    </message>
    <message>
        <location filename="../UninstallLaunch.cpp" line="132"/>
        <source>The Orvex Maintenance Tool stopped with status %1, so Orvex Core may still be installed.</source>
        <translation>L’outil Orvex Maintenance Tool s’est arrêté avec le code de sortie %1 ; Orvex Core est donc peut-être encore installé.</translation>
    </message>
</context>
</TS>
