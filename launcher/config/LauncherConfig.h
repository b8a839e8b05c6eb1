#pragma once
// The launcher configuration: install folder, installed version, update channels, country and edition.
// It reads "Binaries\Update.ini" beside the launcher, or, when the edition says so, values under
// HKEY_LOCAL_MACHINE\<registry sub-key>.
#include <windows.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

class CLauncherConfig;

// printf-style formatting into a string of at most 1023 characters (longer output is cut).
std::string FormatStdString(const char* format, ...);

// Thrown by the registry mode when a key or value cannot be opened or read.
class ErrorNotFoundRegistry : public std::runtime_error {
 public:
  ErrorNotFoundRegistry() : std::runtime_error("Not found Registry") {}
};

// Turns the edition's shop template and the login data into the web-shop link.
using ShopUrlBuilder = std::function<std::string(CLauncherConfig&)>;

struct SEditionInfo {
  std::string productKey;
  std::string registrySubKey;
  std::string registryErrorText;
  std::string homePageUrl;
  std::string webUrls[5];
  std::string downloadUrl;
  int32_t useIniFile = 0;
  int32_t optionWords[3] = {};
  std::string shopUrlTemplate;
  ShopUrlBuilder shopUrlBuilder;
  std::string shopUrlValues;  // kinds of the values the builder supplies, in order (config/ShopLink.h)
  int32_t countryNumber = 0;
  std::wstring wideTexts[10];
  std::wstring countryCode;
};

struct SChannelInfo {
  int32_t index = 0;
  std::string name;
  std::string url;
};

struct SCountryInfo {
  const char* code;
  int32_t number;
};

class CLauncherConfig {
 public:
  // The process's configuration, built on the first call with the default edition.
  static CLauncherConfig& GetInstance();

  // A configuration for the launcher folder `moduleFolder` (with its trailing backslash).
  explicit CLauncherConfig(std::string moduleFolder);

  // Edition set-ups (Editions.cpp). Each assigns only the fields it names.
  void SetDefaultEdition();
  void SetupMainEdition(int channel);
  // Regional editions (Editions.cpp).
  void SetupChinaEdition(int channel);
  void SetupJapanEdition(int channel);
  void SetupThailandEdition(int channel);
  void SetupUsEdition(int channel);
  void SetupEuropeEdition(int channel);
  void SetAlternateTemplate(int flag) { m_alternateTemplate = flag; }
  // Refuses (false, template kept) a template that would read a value the edition's builder does not supply.
  bool SetShopUrlTemplate(const std::string& text);
  std::string GetShopUrl();

  SEditionInfo& Edition() { return m_edition; }
  const SEditionInfo& Edition() const { return m_edition; }

  std::string GetProductKey() const { return m_edition.productKey; }
  int UseIniFile() const { return m_edition.useIniFile; }
  std::string GetModuleFolder() const { return m_moduleFolder; }
  std::string GetSettingsFile() const { return m_moduleFolder + "Binaries\\Update.ini"; }
  std::string GetInstallPath() const;
  std::string GetPatchFolder();
  int GetInstalledVersion() const;
  // Writes the installed version; false when the settings file or registry value could not be written.
  bool SetInstalledVersion(int version);
  const std::vector<SChannelInfo>& LoadChannels();
  int GetChannelIndex() const { return m_channelIndex; }
  int FindChannelIndex(const std::string& name);
  std::string GetUpdateServer();
  int GetUpdateServerPort() const;
  // [Country] Code when it is two letters A to Z; "US" when absent or malformed. Kept once read.
  std::string GetCountryCode();

  void InitCountryTable();
  const SCountryInfo* FindCountry(const std::string& code) const;
  int FindCountryIndex(const std::string& code) const;
  // Row `index`, or null when out of range.
  const SCountryInfo* GetCountryEntry(int index) const;
  const std::vector<SCountryInfo>& CountryTable() const { return m_countries; }

  int GetCountryNumber() const { return m_edition.countryNumber; }
  std::wstring GetCountryCodeW() const { return m_edition.countryCode; }
  std::string GetHomePageUrl() const { return m_edition.homePageUrl; }
  std::string GetWebUrl(int index) const;
  std::string GetDownloadUrl() const { return m_edition.downloadUrl; }
  std::wstring GetWideText(int index) const;
  uint8_t GetEditionMode(bool second) const;
  void SetEditionMode(uint8_t first, uint8_t second) {
    m_modeBytes[0] = first;
    m_modeBytes[1] = second;
  }
  int GetAlternateTemplate() const { return m_alternateTemplate; }
  int GetEditionOption() const { return m_editionOption; }
  int GetOptionWord(int index) const { return index >= 0 && index < 3 ? m_edition.optionWords[index] : 0; }

  std::string ReadRegistryString(const std::string& valueName) const;
  // Throws ErrorNotFoundRegistry when the key does not open; false when the value could not be set.
  bool WriteRegistryString(const std::string& valueName, const std::string& value) const;
  void ShowRegistryError() const;

  // Login data that the web-shop builders format; nothing in the launcher fills it.
  char m_userId[64] = {};
  char m_password[64] = {};
  char m_loginText[132] = {};
  uint8_t m_loginByte = 0;
  int32_t m_charUnique = 0;
  int32_t m_userNum = 0;
  uint64_t m_steamId = 0;

  static constexpr int kMaxChannels = 64;

 private:
  std::vector<SCountryInfo> m_countries;
  int32_t m_alternateTemplate = 0;
  int32_t m_channelIndex = 0;
  SEditionInfo m_edition;
  int32_t m_editionOption = 0;
  uint8_t m_modeBytes[2] = {0, 0};
  std::vector<SChannelInfo> m_channels;
  std::string m_moduleFolder;
  std::string m_countryCode;      // kept after the first non-empty read
  std::string m_patchFolderBase;  // kept after the first successful read
};
