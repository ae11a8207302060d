// What the daemon's executable carries: its version record, its property list
// and its logging configuration.
#include "Process.h"
#include "Sandbox.h"

#include "Orvex/LoggerPlatform.h"

#include <gtest/gtest.h>

#include <plist/plist.h>

#include <map>
#include <string>

namespace {
// Inspects the built daemon as a file, without starting it. The version record is searched for in
// the raw bytes, the property list is copied out of its section and parsed, and the logging
// configuration is read through the logger's own platform code.
const std::string Daemon = ORVEX_BIN_DIR "/orvexkelvod";
}

TEST(TheDaemonExecutable, CarriesItsVersionRecordPropertyListAndLoggingConfiguration)
{
    std::string binary = OrvexTest::Sandbox::ReadFile(Daemon);
    // The closing zero byte is part of the search, so a longer number such as 62581 would not
    // match.
    EXPECT_NE(binary.find(std::string("@(#)PROGRAM:orvexkelvod  PROJECT:KelvoCore-6258") + '\0'), std::string::npos);

    OrvexTest::Sandbox sandbox(false);
    auto plistFile = sandbox.Root() / "Info.plist";
    // Binary output holds just the section's bytes, here the XML text, without any ELF headers.
    auto copy = OrvexTest::Run(
        { "/usr/bin/objcopy", "-O", "binary", "--only-section=__info_plist", Daemon, plistFile.string() });
    ASSERT_EQ(copy.exitStatus, 0) << copy.err;
    std::string xml = OrvexTest::Sandbox::ReadFile(plistFile);
    plist_t root = nullptr;
    plist_from_xml(xml.data(), uint32_t(xml.size()), &root);
    ASSERT_NE(root, nullptr) << xml;
    const std::map<std::string, std::string> expected = {
        { "OrvexLoggerModuleName", "KelvoDaemon" },
        { "CFBundleIdentifier", ORVEX_DAEMON_BUNDLE_ID },
        { "CFBundleName", "orvexkelvod" },
        { "CFBundleShortVersionString", "2.2.0.6258" },
        { "CFBundleVersion", "6258" },
        { "LSMinimumSystemVersion", "11.0" },
        { "NSBluetoothAlwaysUsageDescription",
            "Our app uses bluetooth to find, connect and transfer data between different devices" },
    };
    for (const auto& [key, value] : expected) {
        plist_t node = plist_dict_get_item(root, key.c_str());
        char* text = nullptr;
        // A missing key or a value of another type leaves text null, which is compared as
        // "(missing)" and fails under the key's name.
        if (node != nullptr && plist_get_node_type(node) == PLIST_STRING)
            plist_get_string_val(node, &text);
        EXPECT_EQ(text ? std::string(text) : std::string("(missing)"), value) << key;
        free(text);
    }
    // The nodes looked up above belong to root and are freed with it.
    plist_free(root);

    std::string id;
    Json::Value config;
    ASSERT_TRUE(Orvex::Logger::Platform::GetApplicationIDAndEmbeddedConfig(Daemon, id, config));
    EXPECT_EQ(id, ORVEX_DAEMON_BUNDLE_ID);
    EXPECT_EQ(config["contexts"]["KelvoDaemon"]["level"].asInt(), 3);
    // Follows the context's writer name to that writer's entry, so the name itself may change
    // freely.
    EXPECT_EQ(config["writers"][config["contexts"]["KelvoDaemon"]["writer"].asString()]["file"].asString(),
        "/Library/Logs/Orvex/orvexkelvod.log");
}
