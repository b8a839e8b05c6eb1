// The editions of the launcher: what each set-up puts into the edition record, and the web-shop link builders.
// Every builder hands its values to FormatShopLink, which percent-encodes the texts and refuses a template
// that would read a value the builder does not supply. Neither the links nor the plain login parameter are
// logged: they carry the player's login data.
#include "config/LauncherConfig.h"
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
constexpr char kQuillmarkJapanLogin[] = "/quil_itemmall/itemmall/login.asp?user_id=%s&user_pw=%s&connect=1&charunique=%d";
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

std::string Text(const char* field) { return std::string(field); }

// Default and main editions: the template formatted with the login texts. Their templates are empty.
std::string MainShopUrl(CLauncherConfig& config)
{
    return FormatShopLink(config.Edition().shopUrlTemplate,
                          {ShopText(Text(config.m_userId)), ShopText(Text(config.m_password)),
                           ShopText(Text(config.m_loginText)), ShopNumber(config.m_loginByte),
                           ShopNumber(config.m_charUnique)});
}

// China and Thailand: user id, user_num, charunique (the China template, a bare address, uses none).
std::string NameNumberShopUrl(CLauncherConfig& config)
{
    return FormatShopLink(config.Edition().shopUrlTemplate, {ShopText(Text(config.m_userId)),
                                                             ShopNumber(config.m_userNum),
                                                             ShopNumber(config.m_charUnique)});
}

std::string JapanShopUrl(CLauncherConfig& config)
{
    return FormatShopLink(config.Edition().shopUrlTemplate, {ShopText(Text(config.m_userId)),
                                                             ShopText(Text(config.m_password)),
                                                             ShopNumber(config.m_charUnique)});
}

std::string UsShopUrl(CLauncherConfig& config)
{
    return FormatShopLink(config.Edition().shopUrlTemplate,
                          {ShopText(Text(config.m_userId)), ShopNumber(config.m_userNum),
                           ShopNumber(config.m_charUnique), ShopNumber64(config.m_steamId)});
}

// Europe: the login data travel enciphered in one parameter; the country code also picks the shop's path.
std::string EuropeShopUrl(CLauncherConfig& config, bool withSteamId)
{
    const std::string country = config.GetCountryCode();
    std::vector<ShopValue> login = {ShopText(Text(config.m_userId)), ShopNumber(config.m_userNum),
                                    ShopNumber(config.m_charUnique), ShopText(country)};
    if (withSteamId)
        login.push_back(ShopNumber64(config.m_steamId));
    const std::string plain = FormatShopLink(withSteamId ? kEuropeLoginParamSteam : kEuropeLoginParam, login);
    const std::string param = EncryptToUrlParam(plain, kShopKeyText, kShopIvText);
    return FormatShopLink(config.Edition().shopUrlTemplate, {ShopText(country), ShopEncodedText(param)});
}

std::string EuropeShopUrlWithSteamId(CLauncherConfig& config) { return EuropeShopUrl(config, true); }
std::string EuropeShopUrlWithoutSteamId(CLauncherConfig& config) { return EuropeShopUrl(config, false); }

}  // namespace

void CLauncherConfig::SetDefaultEdition()
{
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

void CLauncherConfig::SetupMainEdition(int channel)
{
    m_channelIndex = channel;
    m_edition.productKey = "Morvath";
    m_edition.homePageUrl.clear();
    m_edition.shopUrlTemplate.clear();
    m_edition.shopUrlBuilder = MainShopUrl;
    m_edition.shopUrlValues = kMainValues;
    m_edition.countryNumber = 949;
    m_edition.countryCode = L"KR";
}

void CLauncherConfig::SetupChinaEdition(int channel)
{
    m_channelIndex = channel;
    m_edition.productKey = "Quillmark";
    m_edition.homePageUrl = kPublisherHome;
    m_edition.shopUrlTemplate = kChinaShopRoot;
    m_edition.shopUrlBuilder = NameNumberShopUrl;
    m_edition.shopUrlValues = kNameNumberValues;
    m_edition.countryNumber = 936;
    m_edition.countryCode = L"CN";
}

void CLauncherConfig::SetupJapanEdition(int channel)
{
    m_channelIndex = channel;
    m_edition.productKey = "Quillmark";
    m_edition.homePageUrl = kJapanPublisherHome;
    // Only a flag of exactly 1 selects the second shop here; the other editions take any non-zero flag.
    m_edition.shopUrlTemplate = std::string(m_alternateTemplate == 1 ? kJapanShopAlternate : kJapanShop) +
                                kQuillmarkJapanLogin;
    m_edition.shopUrlBuilder = JapanShopUrl;
    m_edition.shopUrlValues = kJapanValues;
    m_edition.countryNumber = 932;
    m_edition.countryCode = L"JP";
}

void CLauncherConfig::SetupThailandEdition(int channel)
{
    m_channelIndex = channel;
    m_edition.productKey = "Quillmark";
    m_edition.homePageUrl = kThailandPublisherHome;
    m_edition.shopUrlTemplate = std::string(m_alternateTemplate ? kThailandShopAlternate : kThailandShop) +
                                kQuillmarkThailandLogin;
    m_edition.shopUrlBuilder = NameNumberShopUrl;
    m_edition.shopUrlValues = kNameNumberValues;
    m_edition.countryNumber = 874;
    m_edition.countryCode = L"TH";
}

void CLauncherConfig::SetupUsEdition(int channel)
{
    m_channelIndex = channel;
    m_edition.productKey = "Tolvane";
    m_edition.homePageUrl = kPublisherHome;
    m_edition.shopUrlTemplate = std::string(m_alternateTemplate ? kUsShopAlternate : kUsShop) + kTolvaneUsLogin;
    m_edition.shopUrlBuilder = UsShopUrl;
    m_edition.shopUrlValues = kUsValues;
    m_edition.countryNumber = 437;
    m_edition.countryCode = L"US";
    SetEditionMode(0, 2);
}

void CLauncherConfig::SetupEuropeEdition(int channel)
{
    m_channelIndex = channel;
    m_edition.productKey = "Tolvane";
    m_edition.homePageUrl = kPublisherHome;
    m_edition.shopUrlTemplate =
        std::string(m_alternateTemplate ? kEuropeShopAlternate : kEuropeShop) + kTolvaneEuropeLogin;
    m_edition.shopUrlBuilder = m_alternateTemplate ? EuropeShopUrlWithoutSteamId : EuropeShopUrlWithSteamId;
    m_edition.shopUrlValues = kEuropeValues;
    m_edition.countryNumber = FindCountry(GetCountryCode())->number;
    m_edition.countryCode = L"EU";
    SetEditionMode(0, 2);
}

bool CLauncherConfig::SetShopUrlTemplate(const std::string& text)
{
    if (!ShopTemplateFits(text, m_edition.shopUrlValues))
        return false;
    m_edition.shopUrlTemplate = text;
    return true;
}
