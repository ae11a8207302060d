# Names the application and its packaging share: the polkit action and the
# helper pkexec runs for it.
set(ORVEX_MAINTENANCE_ACTION_ID "com.orvex.kelvocore.maintenance")
set(ORVEX_MAINTENANCE_HELPER_NAME "orvex-maintenance-helper")
set(ORVEX_MAINTENANCE_HELPER_PATH "/${ORVEX_INSTALL_SUPPORT_DIR}/${ORVEX_MAINTENANCE_HELPER_NAME}")
