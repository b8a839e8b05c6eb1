// The editions of the launcher: what each set-up puts into the edition record, and the web-shop link builders.
// Every builder hands its values to FormatShopLink, which percent-encodes the texts and refuses a template
// that would read a value the builder does not supply. Neither the links nor the plain login parameter are
// logged: they carry the player's login data.
#include "config/LauncherConfig.h"

#include <cstring>

#include "config/ShopLink.h"
#include "crypto/CryptoSettings.h"
#include "crypto/UrlParam.h"

namespace {

// Addresses of the publisher, its regional partners and their shops.
constexpr char kPublisherHome[] = "https://www.quillmark.example/";
constexpr char kJapanPublisherHome[] = "https://www.quillmark-jp.example/";
constexpr char kThailandPublisherHome[] = "https://www.quillmark-th.example/";
constexpr char kChinaShopRoot[] = "https://shop.quillmark-cn.example/";
constexpr char kJapanShop[] = "https://shop.quillmark-jp.example";
constexpr char kJapanShopAlternate[] = "https://shop2.quillmark-jp.example";
constexpr char kThailandShop[] = "https://shop.quillmark-th.example";
constexpr char kThailandShopAlternate[] = "https://shop2.quillmark-th.example";
constexpr char kUsShop[] = "https://shop.tolvane-us.example";
constexpr char kUsShopAlternate[] = "https://shop2.tolvane-us.example";
constexpr char kEuropeShop[] = "https://shop.tolvane-eu.example";
constexpr char kEuropeShopAlternate[] = "https://shop.tolvane-eu.example:7777";

// Path and query of each shop after its address.
constexpr char kQuillmarkJapanLogin[] =
    "/quil_itemmall/itemmall/login.asp?user_id=%s&user_pw=%s&connect=1&charunique=%d";
constexpr char kQuillmarkThailandLogin[] = "/quil_itemmall/itemmall/login.asp?user_id=%s&user_num=%d&charunique=%d";
constexpr char kTolvaneUsLogin[] = "/tvlShop/login.asp?user_id=%s&user_num=%d&charunique=%d&user_steam=%I64u";
constexpr char kTolvaneEuropeLogin[] = "/tvlshop/mall/itemmall_%s/login.asp?param=%s";

// The European login parameter before it is enciphered.
constexpr char kEuropeLoginParam[] = "user_id=%s&user_num=%d&charunique=%d&country_code=%s";
constexpr char kEuropeLoginParamSteam[] = "user_id=%s&user_num=%d&charunique=%d&country_code=%s&user_steam=%I64u";

// The kinds of value each builder supplies, in order (see ShopValue).
constexpr char kMainValues[] = "sssdd";
constexpr char kNameNumberValues[] = "sdd";
constexpr char kJapanValues[] = "ssd";
constexpr char kUsValues[] = "sddu";
constexpr char kEuropeValues[] = "ss";

// A login text field up to its first NUL, never beyond the field when it has none.
template <size_t N>
std::string Text(const char (&field)[N]) {
  return std::string(field, ::strnlen(field, N));
}

// Default and main editions: the template formatted with the login texts. Their templates are empty.
std::string MainShopUrl(CLauncherConfig& config) {
  return FormatShopLink(
      config.Edition().shopUrlTemplate,
      {ShopText(Text(config.m_userId)), ShopText(Text(config.m_password)), ShopText(Text(config.m_loginText)),
       ShopNumber(config.m_loginByte), ShopNumber(config.m_charUnique)});
}

// China and Thailand: user id, user_num, charunique (the China template, a bare address, uses none).
std::string NameNumberShopUrl(CLauncherConfig& config) {
  return FormatShopLink(
      config.Edition().shopUrlTemplate,
      {ShopText(Text(config.m_userId)), ShopNumber(config.m_userNum), ShopNumber(config.m_charUnique)});
}

std::string JapanShopUrl(CLauncherConfig& config) {
  return FormatShopLink(
      config.Edition().shopUrlTemplate,
      {ShopText(Text(config.m_userId)), ShopText(Text(config.m_password)), ShopNumber(config.m_charUnique)});
}

std::string UsShopUrl(CLauncherConfig& config) {
  return FormatShopLink(config.Edition().shopUrlTemplate,
                        {ShopText(Text(config.m_userId)), ShopNumber(config.m_userNum), ShopNumber(config.m_charUnique),
                         ShopNumber64(config.m_steamId)});
}

// Europe: the login data travel enciphered in one parameter; the country code also picks the shop's path.
std::string EuropeShopUrl(CLauncherConfig& config, bool withSteamId) {
  const std::string country = config.GetCountryCode();
  std::vector<ShopValue> login = {ShopText(Text(config.m_userId)), ShopNumber(config.m_userNum),
                                  ShopNumber(config.m_charUnique), ShopText(country)};
  if (withSteamId) login.push_back(ShopNumber64(config.m_steamId));
  const std::string plain = FormatShopLink(withSteamId ? kEuropeLoginParamSteam : kEuropeLoginParam, login);
  const std::string param = EncryptToUrlParam(plain, kShopKeyText, kShopIvText);
  return FormatShopLink(config.Edition().shopUrlTemplate, {ShopText(country), ShopEncodedText(param)});
}

std::string EuropeShopUrlWithSteamId(CLauncherConfig& config) { return EuropeShopUrl(config, true); }
std::string EuropeShopUrlWithoutSteamId(CLauncherConfig& config) { return EuropeShopUrl(config, false); }

// What a regional set-up assigns to the edition record, in the order it assigns it.
struct RegionalEdition {
  const char* productKey;
  const char* homePageUrl;
  std::string shopUrlTemplate;
  ShopUrlBuilder shopUrlBuilder;
  const char* shopUrlValues;
  int32_t countryNumber;
  const wchar_t* countryCode;
};

void AssignRegionalEdition(SEditionInfo& edition, const RegionalEdition& regional) {
  edition.productKey = regional.productKey;
  edition.homePageUrl = regional.homePageUrl;
  edition.shopUrlTemplate = regional.shopUrlTemplate;
  edition.shopUrlBuilder = regional.shopUrlBuilder;
  edition.shopUrlValues = regional.shopUrlValues;
  edition.countryNumber = regional.countryNumber;
  edition.countryCode = regional.countryCode;
}

}  // namespace

void CLauncherConfig::SetDefaultEdition() {
  m_edition.productKey = "Morvath";
  m_edition.registrySubKey.clear();
  m_edition.registryErrorText.clear();
  m_edition.homePageUrl.clear();
  m_edition.webUrls[0].clear();
  m_edition.downloadUrl.clear();
  m_edition.shopUrlTemplate.clear();
  m_edition.useIniFile = 1;
  m_edition.optionWords[0] = 0;
  m_edition.optionWords[1] = 1;
  m_edition.optionWords[2] = 0;
  m_edition.shopUrlBuilder = MainShopUrl;
  m_edition.shopUrlValues = kMainValues;
  m_edition.wideTexts[0].clear();
  m_modeBytes[0] = 0;
  m_modeBytes[1] = 0;
  m_editionOption = 0;
}

void CLauncherConfig::SetupMainEdition(int channel) {
  m_channelIndex = channel;
  m_edition.productKey = "Morvath";
  m_edition.homePageUrl.clear();
  m_edition.shopUrlTemplate.clear();
  m_edition.shopUrlBuilder = MainShopUrl;
  m_edition.shopUrlValues = kMainValues;
  m_edition.countryNumber = 949;
  m_edition.countryCode = L"KR";
}

void CLauncherConfig::SetupChinaEdition(int channel) {
  m_channelIndex = channel;
  AssignRegionalEdition(
      m_edition, {"Quillmark", kPublisherHome, kChinaShopRoot, NameNumberShopUrl, kNameNumberValues, 936, L"CN"});
}

void CLauncherConfig::SetupJapanEdition(int channel) {
  m_channelIndex = channel;
  // Only a flag of exactly 1 selects the second shop here; the other editions take any non-zero flag.
  const std::string shop = m_alternateTemplate == 1 ? kJapanShopAlternate : kJapanShop;
  AssignRegionalEdition(m_edition, {"Quillmark", kJapanPublisherHome, shop + kQuillmarkJapanLogin, JapanShopUrl,
                                    kJapanValues, 932, L"JP"});
}

void CLauncherConfig::SetupThailandEdition(int channel) {
  m_channelIndex = channel;
  const std::string shop = m_alternateTemplate ? kThailandShopAlternate : kThailandShop;
  AssignRegionalEdition(m_edition, {"Quillmark", kThailandPublisherHome, shop + kQuillmarkThailandLogin,
                                    NameNumberShopUrl, kNameNumberValues, 874, L"TH"});
}

void CLauncherConfig::SetupUsEdition(int channel) {
  m_channelIndex = channel;
  const std::string shop = m_alternateTemplate ? kUsShopAlternate : kUsShop;
  AssignRegionalEdition(m_edition,
                        {"Tolvane", kPublisherHome, shop + kTolvaneUsLogin, UsShopUrl, kUsValues, 437, L"US"});
  SetEditionMode(0, 2);
}

void CLauncherConfig::SetupEuropeEdition(int channel) {
  m_channelIndex = channel;
  const std::string shop = m_alternateTemplate ? kEuropeShopAlternate : kEuropeShop;
  // The flag also drops the Steam id from the login parameter; the country number follows the settings.
  AssignRegionalEdition(m_edition, {"Tolvane", kPublisherHome, shop + kTolvaneEuropeLogin,
                                    m_alternateTemplate ? EuropeShopUrlWithoutSteamId : EuropeShopUrlWithSteamId,
                                    kEuropeValues, FindCountry(GetCountryCode())->number, L"EU"});
  SetEditionMode(0, 2);
}

bool CLauncherConfig::SetShopUrlTemplate(const std::string& text) {
  if (!ShopTemplateFits(text, m_edition.shopUrlValues)) return false;
  m_edition.shopUrlTemplate = text;
  return true;
}
