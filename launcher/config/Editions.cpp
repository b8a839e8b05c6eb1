// The editions of the launcher: what each set-up puts into the edition record, and the web-shop link builders.
// The regional editions and their builders belong here beside the default and main ones.
#include "config/LauncherConfig.h"

namespace {

// Default and main editions: the template formatted with the login texts. Their templates are empty.
std::string MainShopUrl(const CLauncherConfig& config)
{
    return FormatStdString(config.Edition().shopUrlTemplate.c_str(), config.m_userId, config.m_password,
                           config.m_loginText, config.m_loginByte, config.m_charUnique);
}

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
    m_edition.countryNumber = 949;
    m_edition.countryCode = L"KR";
}
