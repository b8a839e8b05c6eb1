// The launcher configuration: settings file defaults, channels, installed version, country table and code,
// edition modes, and the registry variant (under wine's registry).
#include "config/LauncherConfig.h"

#include "TestFiles.h"

#include <gtest/gtest.h>

using test_files::ScratchFolder;

namespace {

class ConfigTest : public ::testing::Test {
 protected:
  ScratchFolder folder{"ks_config"};
  // Settings live in Binaries\Update.ini under the scratch folder; tests write it before or after
  // a config has read it.
  void WriteSettings(const std::string& text) { folder.Write("Binaries\\Update.ini", text); }
  CLauncherConfig MakeConfig() { return CLauncherConfig(folder.WithSlash()); }
};

TEST_F(ConfigTest, DefaultsWithoutSettingsFile) {
  CLauncherConfig config = MakeConfig();
  const auto& channels = config.LoadChannels();
  // Without a settings file there is still one channel, index 0, named "default" with the address
  // "unknown".
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_EQ(channels[0].index, 0);
  EXPECT_EQ(channels[0].name, "default");
  EXPECT_EQ(channels[0].url, "unknown");
  EXPECT_EQ(config.GetUpdateServer(), "unknown");
  // Port 3105, version 0, country US, product key Morvath and ini mode 1 are the built-in values.
  EXPECT_EQ(config.GetUpdateServerPort(), 3105);
  EXPECT_EQ(config.GetInstalledVersion(), 0);
  EXPECT_EQ(config.GetCountryCode(), "US");
  EXPECT_EQ(config.GetProductKey(), "Morvath");
  EXPECT_EQ(config.UseIniFile(), 1);
  EXPECT_EQ(config.GetInstallPath(), folder.WithSlash());
  EXPECT_EQ(config.GetPatchFolder(), folder.WithSlash() + "\\Version");
  EXPECT_EQ(config.GetShopUrl(), "");
  EXPECT_EQ(config.GetOptionWord(1), 1);
}

TEST_F(ConfigTest, ChannelsWithGapsTakeTheDefaults) {
  // Max=3 asks for channels 0 to 2; a missing Name_i reads as "default" and a missing Url_i as
  // "unknown", each on its own.
  WriteSettings("[Channels]\r\nMax=3\r\nUrl_1=patch.example.test\r\nName_2=beta\r\n");
  CLauncherConfig config = MakeConfig();
  const auto& channels = config.LoadChannels();
  ASSERT_EQ(channels.size(), 3u);
  const struct {
    const char* name;
    const char* url;
  } expected[] = {{"default", "unknown"}, {"default", "patch.example.test"}, {"beta", "unknown"}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(channels[i].index, i);
    EXPECT_EQ(channels[i].name, expected[i].name) << i;
    EXPECT_EQ(channels[i].url, expected[i].url) << i;
  }
  EXPECT_EQ(config.FindChannelIndex("beta"), 2);
  // Channel names match only with the same case.
  EXPECT_EQ(config.FindChannelIndex("Beta"), -1);
  // Edition 1 picks channel 1, whose Url_1 becomes the update server.
  config.SetupMainEdition(1);
  EXPECT_EQ(config.GetUpdateServer(), "patch.example.test");
}

TEST_F(ConfigTest, ChannelIndexOutsideTheListGivesTheDefaultAddress) {
  WriteSettings("[Channels]\r\nMax=1\r\nUrl_0=one.example.test\r\n");
  CLauncherConfig config = MakeConfig();
  // With Max=1 only channel 0 exists; indexes 1, 7 and -1 all fall back to "unknown".
  for (int channel : {1, 7, -1}) {
    config.SetupMainEdition(channel);
    EXPECT_EQ(config.GetUpdateServer(), "unknown") << channel;
  }
}

TEST_F(ConfigTest, ChannelCountIsCappedAndEmptyListsAreReadAgain) {
  WriteSettings("[Channels]\r\nMax=2000000000\r\n");
  CLauncherConfig big = MakeConfig();
  // A Max of two billion is cut to kMaxChannels entries.
  EXPECT_EQ(big.LoadChannels().size(), static_cast<size_t>(CLauncherConfig::kMaxChannels));

  WriteSettings("[Channels]\r\nMax=0\r\n");
  CLauncherConfig none = MakeConfig();
  // Max=0 gives an empty list, and the server falls back to "unknown".
  EXPECT_TRUE(none.LoadChannels().empty());
  EXPECT_EQ(none.GetUpdateServer(), "unknown");
  WriteSettings("[Channels]\r\nMax=1\r\nUrl_0=later.example.test\r\n");
  EXPECT_EQ(none.GetUpdateServer(), "later.example.test");  // an empty list is read again
}

TEST_F(ConfigTest, InstalledVersionIsWrittenAndReadBack) {
  WriteSettings("");
  CLauncherConfig config = MakeConfig();
  ASSERT_TRUE(config.SetInstalledVersion(42));
  EXPECT_EQ(config.GetInstalledVersion(), 42);
  const std::string file = config.GetSettingsFile();
  // The version lands in [General] GVersion of the settings file, readable with the plain Windows
  // profile call.
  EXPECT_EQ(::GetPrivateProfileIntA("General", "GVersion", -1, file.c_str()), 42u);
  ASSERT_TRUE(config.SetInstalledVersion(-3));
  EXPECT_EQ(config.GetInstalledVersion(), -3);
}

TEST_F(ConfigTest, FailedVersionWriteIsReported) {
  // No "Binaries" folder: the settings file cannot be created.
  CLauncherConfig config = MakeConfig();
  // The write reports false and the version read afterwards is still the default 0.
  EXPECT_FALSE(config.SetInstalledVersion(42));
  EXPECT_EQ(config.GetInstalledVersion(), 0);
}

TEST_F(ConfigTest, CountryTableLookups) {
  CLauncherConfig config = MakeConfig();
  // Thirteen countries in a fixed order, KR first and TR last; indexes outside 0 to 12 give null.
  ASSERT_EQ(config.CountryTable().size(), 13u);
  EXPECT_STREQ(config.GetCountryEntry(0)->code, "KR");
  EXPECT_STREQ(config.GetCountryEntry(12)->code, "TR");
  EXPECT_EQ(config.GetCountryEntry(13), nullptr);
  EXPECT_EQ(config.GetCountryEntry(-1), nullptr);

  EXPECT_EQ(config.FindCountry("ES")->number, 220);
  EXPECT_EQ(config.FindCountry("DE")->number, 276);
  EXPECT_EQ(config.FindCountryIndex("TR"), 12);
  for (const char* missing : {"XX", "", "kr", "KRX"}) {
    EXPECT_EQ(config.FindCountryIndex(missing), -1) << missing;
    // Unknown codes, lower case and longer strings all miss the exact match, give index -1, and
    // FindCountry falls back to KR, number 949.
    EXPECT_STREQ(config.FindCountry(missing)->code, "KR") << missing;
    EXPECT_EQ(config.FindCountry(missing)->number, 949) << missing;
  }
}

TEST_F(ConfigTest, EmptyCountryCodeIsReadAgainAndAValidOneIsKept) {
  WriteSettings("[Country]\r\nCode=\r\n");
  CLauncherConfig config = MakeConfig();
  // An empty Code is returned as empty rather than US, and is not kept: the next call reads the
  // file again.
  EXPECT_EQ(config.GetCountryCode(), "");
  WriteSettings("[Country]\r\nCode=DE\r\n");
  EXPECT_EQ(config.GetCountryCode(), "DE");
  WriteSettings("[Country]\r\nCode=FR\r\n");
  // Once a valid code like DE has been read it is kept, so a later change to FR in the file is not
  // seen.
  EXPECT_EQ(config.GetCountryCode(), "DE");
}

TEST_F(ConfigTest, MalformedCountryCodeReadsAsAbsent) {
  // Only two upper-case letters count; lower case, digits, other lengths, path and format
  // characters and blanks all read as absent, giving US.
  for (const char* code : {"de", "D1", "DEU", "D", "../", "%s", "D E"}) {
    WriteSettings(std::string("[Country]\r\nCode=") + code + "\r\n");
    CLauncherConfig config = MakeConfig();
    EXPECT_EQ(config.GetCountryCode(), "US") << code;
  }
}

TEST_F(ConfigTest, MainEditionAndModeBytes) {
  CLauncherConfig config = MakeConfig();
  // Before SetupMainEdition the country number is 0 and the wide code empty; edition 0 fills in
  // 949 and KR.
  EXPECT_EQ(config.GetCountryNumber(), 0);
  EXPECT_EQ(config.GetCountryCodeW(), L"");
  config.SetupMainEdition(0);
  EXPECT_EQ(config.GetCountryNumber(), 949);
  EXPECT_EQ(config.GetCountryCodeW(), L"KR");
  EXPECT_EQ(config.GetChannelIndex(), 0);
  EXPECT_EQ(config.GetShopUrl(), "");

  const struct {
    uint8_t first, second, forFalse, forTrue;
  } cases[] = {{0, 0, 0, 0}, {0, 2, 0, 2}, {2, 2, 0, 2}, {1, 1, 1, 1}, {3, 7, 0, 0}};
  for (const auto& c : cases) {
    config.SetEditionMode(c.first, c.second);
    EXPECT_EQ(config.GetEditionMode(false), c.forFalse) << int(c.first) << "," << int(c.second);
    EXPECT_EQ(config.GetEditionMode(true), c.forTrue) << int(c.first) << "," << int(c.second);
  }
}

TEST(FormatStdString, FormatsAndCutsLongOutput) {
  EXPECT_EQ(FormatStdString("Name_%d", 12), "Name_12");
  // Arguments go in as text only, so format signs inside them are copied, not expanded.
  EXPECT_EQ(FormatStdString("%s", "100%d%s%n"), "100%d%s%n");  // arguments are never formats
  const std::string big(5000, 'x');
  // Output longer than 1023 characters is cut to its first 1023, so 5000 x's come back as 1023.
  EXPECT_EQ(FormatStdString("%s", big.c_str()), big.substr(0, 1023));
}

// The registry variant, in the test prefix's HKEY_LOCAL_MACHINE.
class RegistryConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A subkey named after the process id keeps runs in separate processes apart.
    subKey = "Software\\KestruneTest\\" + std::to_string(::GetCurrentProcessId());
    HKEY key;
    ASSERT_EQ(
        ::RegCreateKeyExA(HKEY_LOCAL_MACHINE, subKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    // The port is stored with a leading blank, " 3106", and still reads as 3106.
    for (const auto& [name, value] : {std::pair<const char*, const char*>{"path", "C:\\Games\\Morvath"},
                                      {"Version", "31"},
                                      {"UpdateSvr", "10.0.0.5"},
                                      {"UpdateSvrPort", " 3106"}})
      ::RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), DWORD(strlen(value) + 1));
    ::RegCloseKey(key);
    // useIniFile 0 switches the config from the settings file to this registry subkey.
    config.Edition().useIniFile = 0;
    config.Edition().registrySubKey = subKey;
  }
  void TearDown() override { ::RegDeleteTreeA(HKEY_LOCAL_MACHINE, subKey.c_str()); }
  void SetValue(const char* name, const char* value) {
    HKEY key;
    ::RegOpenKeyExA(HKEY_LOCAL_MACHINE, subKey.c_str(), 0, KEY_SET_VALUE, &key);
    ::RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), DWORD(strlen(value) + 1));
    ::RegCloseKey(key);
  }

  ScratchFolder folder{"ks_registry"};
  // Declared after folder so that folder exists when the config is built from its path; subKey is
  // filled in later by SetUp.
  CLauncherConfig config{folder.WithSlash()};
  std::string subKey;
};

TEST_F(RegistryConfigTest, ValuesAreRead) {
  // The install path gets a trailing backslash and the patch folder is that path plus Version.
  EXPECT_EQ(config.GetInstallPath(), "C:\\Games\\Morvath\\");
  EXPECT_EQ(config.GetPatchFolder(), "C:\\Games\\Morvath\\Version");
  EXPECT_EQ(config.GetInstalledVersion(), 31);
  EXPECT_EQ(config.GetUpdateServer(), "10.0.0.5");
  EXPECT_EQ(config.GetUpdateServerPort(), 3106);
  ASSERT_TRUE(config.SetInstalledVersion(32));
  EXPECT_EQ(config.GetInstalledVersion(), 32);
  // SetInstalledVersion writes the version back into the registry as the string "32".
  EXPECT_EQ(config.ReadRegistryString("Version"), "32");
}

TEST_F(RegistryConfigTest, MissingValueOrKeyThrowsNotFound) {
  try {
    config.ReadRegistryString("NoSuchValue");
    FAIL() << "no exception";
  } catch (const ErrorNotFoundRegistry& error) {
    // A missing value throws ErrorNotFoundRegistry whose text is "Not found Registry".
    EXPECT_STREQ(error.what(), "Not found Registry");
  }
  config.Edition().registrySubKey = subKey + "\\Missing";
  // With the subkey itself missing, reading the path, writing the version and building the patch
  // folder all throw.
  EXPECT_THROW(config.GetInstallPath(), ErrorNotFoundRegistry);
  EXPECT_THROW(config.SetInstalledVersion(5), ErrorNotFoundRegistry);
  EXPECT_THROW(config.GetPatchFolder(), ErrorNotFoundRegistry);
  config.Edition().registrySubKey = subKey;
  EXPECT_EQ(config.GetPatchFolder(), "C:\\Games\\Morvath\\Version");  // read again after the failure
  config.Edition().registrySubKey.clear();  // HKEY_LOCAL_MACHINE itself, which holds no such value
  EXPECT_THROW(config.ReadRegistryString("Version"), ErrorNotFoundRegistry);
}

TEST_F(RegistryConfigTest, NumbersThatAreNotDecimalThrow) {
  SetValue("Version", "abc");
  // A version that is not a decimal number throws invalid_argument, and a port of 99999999999
  // throws out_of_range.
  EXPECT_THROW(config.GetInstalledVersion(), std::invalid_argument);
  SetValue("UpdateSvrPort", "99999999999");
  EXPECT_THROW(config.GetUpdateServerPort(), std::out_of_range);
}

}  // namespace
