// The regional editions: what each set-up assigns, the alternate templates, the country number, and the
// exact web-shop link of every builder, the European one read back through its cipher.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/LauncherConfig.h"
#include "config/ShopLink.h"
#include "crypto/Aes.h"
#include "crypto/CryptoSettings.h"
#include "crypto/Digest.h"
#include "crypto/Encoding.h"

namespace {

namespace fs = std::filesystem;

// A launcher folder of its own with an optional "Binaries\Update.ini".
class EditionsTest : public ::testing::Test {
 protected:
  // The folder name carries the process id so that separate runs do not share it. It is emptied
  // first to drop leftovers from an earlier process with the same id. "Binaries" is made here so
  // SetCountry can write into it.
  EditionsTest() {
    char temp[MAX_PATH];
    ::GetTempPathA(MAX_PATH, temp);
    m_folder = fs::path(temp) / ("ks_editions_" + std::to_string(::GetCurrentProcessId()));
    fs::remove_all(m_folder);
    fs::create_directories(m_folder / "Binaries");
  }
  // The error_code overload keeps a failed delete from throwing out of the destructor.
  ~EditionsTest() override {
    std::error_code ec;
    fs::remove_all(m_folder, ec);
  }
  void SetCountry(const std::string& code) {
    // Binary mode writes "\r\n" unchanged.
    std::ofstream(m_folder / "Binaries" / "Update.ini", std::ios::binary) << "[Country]\r\nCode=" << code << "\r\n";
  }
  // Builds a fresh config for each call. The European tests write Update.ini before calling this.
  CLauncherConfig MakeConfig() { return CLauncherConfig(m_folder.string() + "\\"); }

  static void SetLogin(CLauncherConfig& config, const char* userId, const char* password, int userNum, int charUnique,
                       uint64_t steamId) {
    // Copying at most size - 1 bytes leaves each field's last byte as constructed. The full-field
    // case below uses memset instead to fill it.
    std::strncpy(config.m_userId, userId, sizeof(config.m_userId) - 1);
    std::strncpy(config.m_password, password, sizeof(config.m_password) - 1);
    config.m_userNum = userNum;
    config.m_charUnique = charUnique;
    config.m_steamId = steamId;
  }

 private:
  fs::path m_folder;
};

// The enumerators follow the row order of kEditions. AlternateTemplateRules finds a row by
// static_cast<int>(edition), so reordering either one breaks that lookup.
enum class Edition { China, Japan, Thailand, Us, Europe };

void RunSetup(CLauncherConfig& config, Edition edition, int channel) {
  switch (edition) {
    case Edition::China:
      config.SetupChinaEdition(channel);
      break;
    case Edition::Japan:
      config.SetupJapanEdition(channel);
      break;
    case Edition::Thailand:
      config.SetupThailandEdition(channel);
      break;
    case Edition::Us:
      config.SetupUsEdition(channel);
      break;
    case Edition::Europe:
      config.SetupEuropeEdition(channel);
      break;
  }
}

// Expected values for one edition. secondMode is the value of GetEditionMode(true), and the row's
// templates are chosen by the alternate flag as AlternateTemplateRules sets out.
struct EditionRow {
  Edition edition;
  const char* productKey;
  const char* homePage;
  const char* shopTemplate;           // flag clear
  const char* alternateShopTemplate;  // flag 1
  int countryNumber;
  const wchar_t* wideCode;
  uint8_t secondMode;
};

// China's two templates are identical and have no directives, so its shop link is the template
// itself.
const EditionRow kEditions[] = {
    {Edition::China, "Quillmark", "https://www.quillmark.example/", "https://shop.quillmark-cn.example/",
     "https://shop.quillmark-cn.example/", 936, L"CN", 0},
    {Edition::Japan, "Quillmark", "https://www.quillmark-jp.example/",
     "https://shop.quillmark-jp.example/quil_itemmall/itemmall/login.asp?user_id=%s&user_pw=%s&connect=1&charunique=%d",
     "https://shop2.quillmark-jp.example/quil_itemmall/itemmall/"
     "login.asp?user_id=%s&user_pw=%s&connect=1&charunique=%d",
     932, L"JP", 0},
    {Edition::Thailand, "Quillmark", "https://www.quillmark-th.example/",
     "https://shop.quillmark-th.example/quil_itemmall/itemmall/login.asp?user_id=%s&user_num=%d&charunique=%d",
     "https://shop2.quillmark-th.example/quil_itemmall/itemmall/login.asp?user_id=%s&user_num=%d&charunique=%d", 874,
     L"TH", 0},
    {Edition::Us, "Tolvane", "https://www.quillmark.example/",
     "https://shop.tolvane-us.example/tvlShop/login.asp?user_id=%s&user_num=%d&charunique=%d&user_steam=%I64u",
     "https://shop2.tolvane-us.example/tvlShop/login.asp?user_id=%s&user_num=%d&charunique=%d&user_steam=%I64u", 437,
     L"US", 2},
    {Edition::Europe, "Tolvane", "https://www.quillmark.example/",
     "https://shop.tolvane-eu.example/tvlshop/mall/itemmall_%s/login.asp?param=%s",
     "https://shop.tolvane-eu.example:7777/tvlshop/mall/itemmall_%s/login.asp?param=%s", 437, L"EU", 2},
};

// Every row is checked with flag 0 and with flag 1 on channel 3. downloadUrl is preset so the test
// can see that a set-up leaves it alone.
TEST_F(EditionsTest, EverySetupAssignsItsFields) {
  for (const EditionRow& row : kEditions) {
    for (int flag : {0, 1}) {
      SCOPED_TRACE(testing::Message() << row.productKey << " " << row.countryNumber << " flag " << flag);
      CLauncherConfig config = MakeConfig();
      config.Edition().downloadUrl = "kept";
      // The flag is set before the set-up, because it only takes effect at the next one.
      config.SetAlternateTemplate(flag);
      RunSetup(config, row.edition, 3);
      EXPECT_EQ(config.GetChannelIndex(), 3);
      EXPECT_EQ(config.GetProductKey(), row.productKey);
      EXPECT_EQ(config.GetHomePageUrl(), row.homePage);
      EXPECT_EQ(config.Edition().shopUrlTemplate, flag ? row.alternateShopTemplate : row.shopTemplate);
      // Europe gives 437 here because no Update.ini exists yet.
      EXPECT_EQ(config.GetCountryNumber(), row.countryNumber);  // Europe: "US" without a settings file
      EXPECT_EQ(config.GetCountryCodeW(), row.wideCode);
      // For every edition, GetEditionMode(false) stays 0.
      EXPECT_EQ(config.GetEditionMode(false), 0);
      EXPECT_EQ(config.GetEditionMode(true), row.secondMode);
      // Fields a set-up does not name keep their values.
      EXPECT_EQ(config.GetDownloadUrl(), "kept");
      EXPECT_EQ(config.UseIniFile(), 1);
    }
  }
}

TEST_F(EditionsTest, AlternateTemplateRules) {
  // Japan takes its second shop only for a flag of exactly 1; the others for any non-zero flag.
  const struct {
    Edition edition;
    int flag;
    bool alternate;
  } cases[] = {
      {Edition::Japan, 2, false}, {Edition::Japan, -1, false}, {Edition::Thailand, 2, true},
      {Edition::Us, -1, true},    {Edition::Europe, 2, true},  {Edition::China, 2, true},
  };
  for (const auto& c : cases) {
    // This index relies on Edition's order matching kEditions.
    const EditionRow& row = kEditions[static_cast<int>(c.edition)];
    CLauncherConfig config = MakeConfig();
    config.SetAlternateTemplate(c.flag);
    RunSetup(config, c.edition, 0);
    EXPECT_EQ(config.Edition().shopUrlTemplate, c.alternate ? row.alternateShopTemplate : row.shopTemplate)
        << row.productKey << " flag " << c.flag;
  }

  // The flag takes effect at the next set-up only.
  CLauncherConfig config = MakeConfig();
  config.SetupThailandEdition(0);
  config.SetAlternateTemplate(1);
  // Set after the set-up, the flag does not change the current template yet.
  EXPECT_EQ(config.Edition().shopUrlTemplate, kEditions[2].shopTemplate);
  config.SetupThailandEdition(0);
  EXPECT_EQ(config.Edition().shopUrlTemplate, kEditions[2].alternateShopTemplate);
}

// The US set-up leaves the second mode byte at 2. The Japan and main set-ups keep it. After
// SetEditionMode(0, 0) clears it, the European set-up writes 2 again.
TEST_F(EditionsTest, ModeBytesStayAfterUsUnlessEuropeSetsThemAgain) {
  CLauncherConfig config = MakeConfig();
  config.SetupUsEdition(0);
  config.SetupJapanEdition(0);
  EXPECT_EQ(config.GetEditionMode(true), 2);
  config.SetupMainEdition(0);
  EXPECT_EQ(config.GetEditionMode(true), 2);
  // The main edition has an empty shop link.
  EXPECT_EQ(config.GetShopUrl(), "") << "the main edition has no shop";
  config.SetEditionMode(0, 0);
  config.SetupEuropeEdition(0);
  EXPECT_EQ(config.GetEditionMode(true), 2);
}

// Each case writes Update.ini before building the config. A code that is not recognised, or an
// empty one, gives 949.
TEST_F(EditionsTest, EuropeCountryNumberFollowsTheSettingsCode) {
  const struct {
    const char* code;
    int number;
  } cases[] = {{"DE", 276}, {"ES", 220}, {"FR", 250}, {"XX", 949}, {"", 949}};
  for (const auto& c : cases) {
    SetCountry(c.code);
    CLauncherConfig config = MakeConfig();
    config.SetupEuropeEdition(0);
    EXPECT_EQ(config.GetCountryNumber(), c.number) << c.code;
  }
}

// Reads an enciphered European parameter back: percent-decode, base64-decode, AES-128-CBC under the MD5
// digests of the key and IV texts, PKCS#7 removed.
std::string DecryptParam(const std::string& param) {
  // Percent-decodes the link parameter: each "%XX" becomes the byte with that hex value, so "%2B"
  // becomes '+'. A '%' within the last two characters is copied as it is.
  std::string base64;
  for (size_t i = 0; i < param.size(); ++i) {
    if (param[i] == '%' && i + 2 < param.size()) {
      base64 += static_cast<char>(std::stoi(param.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      base64 += param[i];
    }
  }
  // The restored text is base64; decoding it gives the ciphertext.
  std::string data = DecodeBase64(base64);
  // The 128-bit key and the IV are the first 16 bytes of the MD5 digests of the two texts.
  const std::string key = Md5OfString(kShopKeyText), iv = Md5OfString(kShopIvText);
  // The chaining buffer starts out as the IV and is handed to AesCbc.
  uint8_t chain[16];
  std::memcpy(chain, iv.data(), 16);
  AesContext ctx;
  // Decrypts in place. Empty data or any status other than kAesOk gives a marker string, so a
  // failing expectation prints something readable.
  if (data.empty() || AesExpandDecryptKey(&ctx, reinterpret_cast<const uint8_t*>(key.data()), 128) != kAesOk ||
      AesCbc(&ctx, kAesDecrypt, static_cast<int>(data.size()), chain, reinterpret_cast<const uint8_t*>(data.data()),
             reinterpret_cast<uint8_t*>(data.data())) != kAesOk)
    return "<undecryptable>";
  // The last byte is taken as the PKCS#7 pad count, and that many bytes are removed when it is 1
  // to 16. For example, 61 plaintext bytes padded with three 0x03 bytes give back the 61 bytes.
  const size_t pad = static_cast<unsigned char>(data.back());
  return pad >= 1 && pad <= 16 ? data.substr(0, data.size() - pad) : "<bad padding>";
}

// The login values test escaping and limits. "kim&co" becomes "kim%26co", "p@ss w=rd" becomes
// "p%40ss%20w%3Drd", INT_MAX and -5 print as signed numbers, and UINT64_MAX keeps all 20 digits.
TEST_F(EditionsTest, BuildersGiveExactLinks) {
  const struct {
    Edition edition;
    const char* link;
  } cases[] = {
      {Edition::China, "https://shop.quillmark-cn.example/"},
      {Edition::Japan,
       "https://shop.quillmark-jp.example/quil_itemmall/itemmall/login.asp"
       "?user_id=kim%26co&user_pw=p%40ss%20w%3Drd&connect=1&charunique=-5"},
      {Edition::Thailand,
       "https://shop.quillmark-th.example/quil_itemmall/itemmall/login.asp"
       "?user_id=kim%26co&user_num=2147483647&charunique=-5"},
      {Edition::Us,
       "https://shop.tolvane-us.example/tvlShop/login.asp"
       "?user_id=kim%26co&user_num=2147483647&charunique=-5&user_steam=18446744073709551615"},
  };
  for (const auto& c : cases) {
    CLauncherConfig config = MakeConfig();
    // The password appears only in Japan's link, the one template with a user_pw field.
    SetLogin(config, "kim&co", "p@ss w=rd", 2147483647, -5, UINT64_MAX);
    RunSetup(config, c.edition, 0);
    EXPECT_EQ(config.GetShopUrl(), c.link);
  }

  // A user id that fills its whole field without a terminating NUL is read up to the field's end.
  CLauncherConfig full = MakeConfig();
  // Both fields are filled with no terminator. The link shows 64 'z's, and the password does not
  // appear because Thailand's template has no password field.
  std::memset(full.m_userId, 'z', sizeof(full.m_userId));
  std::memset(full.m_password, 'y', sizeof(full.m_password));
  full.SetupThailandEdition(0);
  EXPECT_EQ(full.GetShopUrl(), "https://shop.quillmark-th.example/quil_itemmall/itemmall/login.asp?user_id=" +
                                   std::string(64, 'z') + "&user_num=0&charunique=0");

  // A Steam id beyond 32 bits keeps all its digits.
  CLauncherConfig us = MakeConfig();
  // The steam id is wider than 32 bits, and flag 1 selects the shop2 host.
  SetLogin(us, "lee", "", 12, 34, 76561198012345678ull);
  us.SetAlternateTemplate(1);
  us.SetupUsEdition(0);
  EXPECT_EQ(us.GetShopUrl(),
            "https://shop2.tolvane-us.example/tvlShop/login.asp"
            "?user_id=lee&user_num=12&charunique=34&user_steam=76561198012345678");
}

// Update.ini gives "DE", which appears in the path. The parameter may hold only letters, digits
// and '%', so base64 characters such as '+', '/' and '=' must be percent-escaped.
TEST_F(EditionsTest, EuropeLinkCarriesTheEncipheredLogin) {
  const std::string prefix = "https://shop.tolvane-eu.example/tvlshop/mall/itemmall_DE/login.asp?param=";
  SetCountry("DE");
  {
    CLauncherConfig config = MakeConfig();
    SetLogin(config, "", "", 7, 3, 0);
    config.SetupEuropeEdition(0);
    const std::string link = config.GetShopUrl();
    ASSERT_EQ(link.compare(0, prefix.size(), prefix), 0) << link;
    const std::string param = link.substr(prefix.size());
    EXPECT_EQ(param.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789%"),
              std::string::npos);
    // An empty user id leaves "user_id=" bare, and a steam id of 0 is still written.
    EXPECT_EQ(DecryptParam(param), "user_id=&user_num=7&charunique=3&country_code=DE&user_steam=0");
    // Building twice gives the same link, so the cipher uses a fixed key and IV with no random
    // part.
    EXPECT_EQ(config.GetShopUrl(), link) << "the same login always gives the same link";
  }
  {
    CLauncherConfig config = MakeConfig();
    // Inside the plaintext, '&' is escaped as "%26" and -1 stays signed.
    SetLogin(config, "a&b", "", -1, 9, 76561198012345678ull);
    config.SetupEuropeEdition(0);
    const std::string link = config.GetShopUrl();
    ASSERT_EQ(link.compare(0, prefix.size(), prefix), 0) << link;
    EXPECT_EQ(DecryptParam(link.substr(prefix.size())),
              "user_id=a%26b&user_num=-1&charunique=9&country_code=DE&user_steam=76561198012345678");
  }
  {
    // With the flag set: the second endpoint and no Steam id in the parameter.
    CLauncherConfig config = MakeConfig();
    SetLogin(config, "eve", "", 1, 2, 76561198012345678ull);
    // Flag 1 switches to the endpoint on port 7777 and drops user_steam from the plaintext.
    config.SetAlternateTemplate(1);
    config.SetupEuropeEdition(0);
    const std::string alternatePrefix =
        "https://shop.tolvane-eu.example:7777/tvlshop/mall/itemmall_DE/login.asp?param=";
    const std::string link = config.GetShopUrl();
    ASSERT_EQ(link.compare(0, alternatePrefix.size(), alternatePrefix), 0) << link;
    EXPECT_EQ(DecryptParam(link.substr(alternatePrefix.size())), "user_id=eve&user_num=1&charunique=2&country_code=DE");
  }
}

// The Thailand builder supplies a string, an int and an int. A template is accepted only when its
// directives follow that order from the start, with none extra. Only plain "%s", "%d", "%I64u" and
// "%%" are allowed; width, "%n", "%x" and a lone trailing '%' are refused.
TEST_F(EditionsTest, OutsideTemplatesMustFitTheBuilder) {
  CLauncherConfig config = MakeConfig();
  SetLogin(config, "kim", "pw", 4, 5, 6);
  config.SetupThailandEdition(0);
  // Kept to show that a refused template leaves the record as it was.
  const std::string original = config.Edition().shopUrlTemplate;

  const struct {
    const char* shopTemplate;
    bool accepted;
    const char* link;
  } cases[] = {
      {"https://t.example/?u=%s&n=%d&c=%d", true, "https://t.example/?u=kim&n=4&c=5"},
      {"https://t.example/?u=%s&rate=100%%", true, "https://t.example/?u=kim&rate=100%"},
      {"https://t.example/", true, "https://t.example/"},
      {"https://t.example/?n=%d", false, nullptr},                 // a number where the user id comes
      {"https://t.example/?u=%s&n=%d&c=%d&x=%d", false, nullptr},  // one value too many
      {"https://t.example/?u=%s%n", false, nullptr},
      {"https://t.example/?u=%x", false, nullptr},
      {"https://t.example/?u=%I64u", false, nullptr},
      {"https://t.example/?u=%10s", false, nullptr},
      {"https://t.example/?u=%", false, nullptr},
  };
  for (const auto& c : cases) {
    // Each case repeats the set-up, so an accepted template does not carry over to the next case.
    config.SetupThailandEdition(0);
    EXPECT_EQ(config.SetShopUrlTemplate(c.shopTemplate), c.accepted) << c.shopTemplate;
    if (c.accepted) {
      EXPECT_EQ(config.GetShopUrl(), c.link);
    } else {
      EXPECT_EQ(config.Edition().shopUrlTemplate, original) << "a refused template changes nothing";
    }
  }

  // The US builder supplies a 64-bit Steam id, read with "%I64u" only.
  config.SetupUsEdition(0);
  // The US builder adds a fourth, 64-bit value; "%d" in its place is refused.
  EXPECT_TRUE(config.SetShopUrlTemplate("https://u.example/?u=%s&n=%d&c=%d&s=%I64u"));
  EXPECT_EQ(config.GetShopUrl(), "https://u.example/?u=kim&n=4&c=5&s=6");
  EXPECT_FALSE(config.SetShopUrlTemplate("https://u.example/?u=%s&n=%d&c=%d&s=%d"));

  // A template put into the record directly is still checked when the link is built.
  config.Edition().shopUrlTemplate = "https://u.example/?u=%s%s%s%s%s";
  // Five strings do not fit the builder, so the link comes back empty.
  EXPECT_EQ(config.GetShopUrl(), "");
}

// "%I64u" is reported as 'u' and "%%" is skipped. ShopText percent-escapes space, '/' and '+',
// while ShopEncodedText goes in unchanged. Too few values give an empty link.
TEST(ShopLink, DirectivesAndFormatting) {
  std::string directives;
  EXPECT_TRUE(ShopTemplateDirectives("a%sb%dc%I64ud%%", &directives));
  EXPECT_EQ(directives, "sdu");
  EXPECT_FALSE(ShopTemplateDirectives("%I64d", &directives));
  EXPECT_FALSE(ShopTemplateDirectives("%ls", &directives));
  EXPECT_EQ(FormatShopLink("%s|%s|%d|%I64u", {ShopText("a b/+"), ShopEncodedText("x%2B"), ShopNumber(-7),
                                              ShopNumber64(18446744073709551615ull)}),
            "a%20b%2F%2B|x%2B|-7|18446744073709551615");
  EXPECT_EQ(FormatShopLink("%s", {}), "");
}

}  // namespace
