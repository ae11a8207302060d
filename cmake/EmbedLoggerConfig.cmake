# orvex_embed_logger_config(<target> CONFIG <json file> PLIST <xml plist file>)
#
# Puts the JSON document into the ELF section __logger_config of <target>
# (allocated, read-only, alignment 1, exact bytes, no NUL, kept by
# --gc-sections) and the XML property list into a section of its own.
function(orvex_embed_logger_config target)
    message(FATAL_ERROR "orvex_embed_logger_config is being written")
endfunction()
