/*
 * Reads launcher settings from Update.ini under the launcher folder or, when the edition's
 * useIniFile is zero, from string values under the edition's HKEY_LOCAL_MACHINE sub-key. The
 * process shares one instance, built on first use with the country table filled and the default
 * edition set. Channels, the country code and the patch-folder base are read once and kept.
 * Registry reads throw ErrorNotFoundRegistry when the key or value is missing.
 */
#include "config/LauncherConfig.h"

#include "LauncherApp.h"

#include <vector>

namespace {

std::string ReadProfileString(const char* section, const std::string& key, const char* fallback,
                              const std::string& file) {
  // GetPrivateProfileStringA copies the fallback when the key is absent and always ends the buffer
  // with a NUL, cutting values longer than 1023 characters.
  char buffer[1024];
  ::GetPrivateProfileStringA(section, key.c_str(), fallback, buffer, sizeof(buffer), file.c_str());
  return buffer;
}

bool IsCountryCode(const std::string& code) {
  return code.size() == 2 && code[0] >= 'A' && code[0] <= 'Z' && code[1] >= 'A' && code[1] <= 'Z';
}

std::string LauncherFolder() {
  std::string folder;
  launcher::ModuleFolder(folder);  // empty when the path cannot be read whole
  return folder;
}

}  // namespace

CLauncherConfig& CLauncherConfig::GetInstance() {
  static CLauncherConfig config(LauncherFolder());
  return config;
}

CLauncherConfig::CLauncherConfig(std::string moduleFolder) : m_moduleFolder(std::move(moduleFolder)) {
  // The default edition sets useIniFile to 1, so a fresh configuration reads Update.ini until a
  // set-up changes that.
  InitCountryTable();
  SetDefaultEdition();
}

std::string CLauncherConfig::GetInstallPath() const {
  // In file mode the launcher folder already ends in a backslash; the registry path gets one
  // appended.
  if (UseIniFile()) return m_moduleFolder;
  return ReadRegistryString("path") + "\\";
}

std::string CLauncherConfig::GetPatchFolder() {
  // The base is kept after the first read; in registry mode a missing value throws and leaves it
  // empty, so the next call tries again.
  if (m_patchFolderBase.empty()) m_patchFolderBase = UseIniFile() ? m_moduleFolder : ReadRegistryString("path");
  return m_patchFolderBase + "\\Version";
}

int CLauncherConfig::GetInstalledVersion() const {
  if (UseIniFile())
    return static_cast<int>(::GetPrivateProfileIntA("General", "GVersion", 0, GetSettingsFile().c_str()));
  return std::stoi(ReadRegistryString("Version"), nullptr, 10);
}

bool CLauncherConfig::SetInstalledVersion(int version) {
  const std::string text = FormatStdString("%d", version);
  if (UseIniFile())
    return ::WritePrivateProfileStringA("General", "GVersion", text.c_str(), GetSettingsFile().c_str()) != 0;
  return WriteRegistryString("Version", text);
}

const std::vector<SChannelInfo>& CLauncherConfig::LoadChannels() {
  // Read once: a non-empty list is returned as is, even if Update.ini changes later; a Max of 0
  // leaves the list empty, so each call reads the file again.
  if (!m_channels.empty()) return m_channels;
  const std::string file = GetSettingsFile();
  int max = static_cast<int>(::GetPrivateProfileIntA("Channels", "Max", 1, file.c_str()));
  // Example: Max=100 is cut to 64, giving Name_0 to Name_63.
  if (max > kMaxChannels) max = kMaxChannels;
  for (int n = 0; n < max; ++n) {
    SChannelInfo channel;
    channel.index = n;
    channel.name = ReadProfileString("Channels", FormatStdString("Name_%d", n), "default", file);
    channel.url = ReadProfileString("Channels", FormatStdString("Url_%d", n), "unknown", file);
    m_channels.push_back(channel);
  }
  return m_channels;
}

int CLauncherConfig::FindChannelIndex(const std::string& name) {
  const std::vector<SChannelInfo>& channels = LoadChannels();
  for (size_t i = 0; i < channels.size(); ++i)
    if (channels[i].name == name) return static_cast<int>(i);
  return -1;
}

std::string CLauncherConfig::GetUpdateServer() {
  if (!UseIniFile()) return ReadRegistryString("UpdateSvr");
  const std::vector<SChannelInfo>& channels = LoadChannels();
  if (m_channelIndex < 0 || static_cast<size_t>(m_channelIndex) >= channels.size())
    return "unknown";  // no such channel: the default channel address
  return channels[static_cast<size_t>(m_channelIndex)].url;
}

int CLauncherConfig::GetUpdateServerPort() const {
  if (UseIniFile()) return 3105;
  return std::stoi(ReadRegistryString("UpdateSvrPort"), nullptr, 10);
}

std::string CLauncherConfig::GetCountryCode() {
  if (m_countryCode.empty()) {
    // The code goes into web addresses and packets: anything but two capital letters counts as absent.
    const std::string code = ReadProfileString("Country", "Code", "US", GetSettingsFile());
    // An empty value is returned as is but not kept, so the next call reads the file again; a
    // malformed one such as "usa" becomes "US" and is kept.
    m_countryCode = code.empty() || IsCountryCode(code) ? code : "US";
  }
  return m_countryCode;
}

void CLauncherConfig::InitCountryTable() {
  static const SCountryInfo rows[] = {
      {"KR", 949}, {"US", 437}, {"TH", 874}, {"CN", 936}, {"JP", 932}, {"ES", 220}, {"DE", 276},
      {"FR", 250}, {"IT", 380}, {"RU", 643}, {"PL", 616}, {"PT", 620}, {"TR", 792},
  };
  m_countries.insert(m_countries.end(), std::begin(rows), std::end(rows));
}

const SCountryInfo* CLauncherConfig::FindCountry(const std::string& code) const {
  const int index = FindCountryIndex(code);
  // An unknown code falls back to row 0: FindCountry("XX") returns {"KR", 949}.
  return &m_countries[index >= 0 ? static_cast<size_t>(index) : 0];
}

int CLauncherConfig::FindCountryIndex(const std::string& code) const {
  for (size_t i = 0; i < m_countries.size(); ++i)
    if (code == m_countries[i].code) return static_cast<int>(i);
  return -1;
}

const SCountryInfo* CLauncherConfig::GetCountryEntry(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= m_countries.size()) return nullptr;
  return &m_countries[static_cast<size_t>(index)];
}

std::string CLauncherConfig::GetWebUrl(int index) const {
  return index >= 0 && index < 5 ? m_edition.webUrls[index] : std::string();
}

std::wstring CLauncherConfig::GetWideText(int index) const {
  return index >= 0 && index < 10 ? m_edition.wideTexts[index] : std::wstring();
}

uint8_t CLauncherConfig::GetEditionMode(bool second) const {
  const uint8_t mode = m_modeBytes[second ? 1 : 0];
  switch (mode) {
    case 1:
      return 1;
    case 2:
      // Mode 2 counts only for the second byte: after SetEditionMode(0, 2), as the US and Europe
      // set-ups call, GetEditionMode(false) is 0 and GetEditionMode(true) is 2; modes above 2 read
      // as 0.
      return second ? 2 : 0;
    default:
      return 0;
  }
}

std::string CLauncherConfig::ReadRegistryString(const std::string& valueName) const {
  HKEY key;
  if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, m_edition.registrySubKey.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    throw ErrorNotFoundRegistry();
  char data[1024];
  DWORD size = sizeof(data);
  const LONG status =
      ::RegQueryValueExA(key, valueName.c_str(), nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size);
  ::RegCloseKey(key);
  if (status != ERROR_SUCCESS) throw ErrorNotFoundRegistry();
  size_t length = 0;
  // A REG_SZ value need not end in a NUL, so the scan stops at the byte count the query returned
  // and never reads past the data.
  while (length < size && data[length] != '\0')
    ++length;
  return std::string(data, length);
}

bool CLauncherConfig::WriteRegistryString(const std::string& valueName, const std::string& value) const {
  HKEY key;
  if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, m_edition.registrySubKey.c_str(), 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS)
    throw ErrorNotFoundRegistry();
  // The size counts the terminating NUL that REG_SZ data carry.
  const LONG status = ::RegSetValueExA(key, valueName.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                       static_cast<DWORD>(value.size() + 1));
  ::RegCloseKey(key);
  return status == ERROR_SUCCESS;
}

void CLauncherConfig::ShowRegistryError() const {
  if (!UseIniFile()) ::MessageBoxA(nullptr, m_edition.registryErrorText.c_str(), m_edition.productKey.c_str(), MB_OK);
}

std::string CLauncherConfig::GetShopUrl() {
  // Empty when no builder is set; SetDefaultEdition and every Setup call install one.
  return m_edition.shopUrlBuilder ? m_edition.shopUrlBuilder(*this) : std::string();
}
