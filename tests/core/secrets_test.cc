#include "core/secrets.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/json_writer.h"
#include "core/log.h"
#include "core/text_utils.h"

namespace {

TEST(Secrets, LoggableJsonHidesCredentialsAtEveryDepth) {
  const std::pair<const char*, const char*> cases[] = {
      {"{\"token\":\"abc\",\"url\":\"wss://h\"}", "{\"token\":\"<hidden>\",\"url\":\"wss://h\"}"},
      {"{\"kiv_config\":{\"appkey\":\"k\",\"et_token\":\"t\",\"debug_level\":\"2\"}}",
       "{\"kiv_config\":{\"appkey\":\"<hidden>\",\"debug_level\":\"2\",\"et_token\":\"<hidden>\"}}"},
      {"[{\"key\":5},{\"ticket\":true}]", "[{\"key\":\"<hidden>\"},{\"ticket\":\"<hidden>\"}]"},
      {"{\"token\":null,\"key\":{\"token\":\"x\"}}", "{\"key\":\"<hidden>\",\"token\":null}"},
      {"{\"header\":{\"appkey\":\"AK\",\"name\":\"StartTask\"}}\n",
       "{\"header\":{\"appkey\":\"<hidden>\",\"name\":\"StartTask\"}}"},
      {"\"just text\"", "\"just text\""},
      {"{\"token\":\"abc\"", "<14 bytes, not JSON>"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(orv::LoggableJson(text), expected) << text;
}

// A long text is shown by its first bytes, read as JSON only that far:
// credentials hidden as in a short one, the whole no longer than an excerpt.
TEST(Secrets, LoggableJsonOfALongTextIsItsHiddenStart) {
  const std::string pad(20000, 'x');
  struct Case {
    std::string text;
    std::string start;  // what the line starts with; empty: not shown at all
  };
  const Case cases[] = {
      // Source order: the text is not parsed, so its members are not sorted.
      {R"({"token":"abc","pad":")" + pad + R"("})", R"({"token":"<hidden>","pad":"xxx)"},
      {"{ \"a\" : [1, true, null], /* note */ \"app_key\" : 77,\n \"pad\":\"" + pad + "\"}",
       R"({"a":[1,true,null],"app_key":"<hidden>","pad":"xxx)"},
      {R"({"to\u006ben":"abc","token":null,"k":{"secret":["s"]},"pad":")" + pad + R"("})",
       R"({"to\u006ben":"<hidden>","token":null,"k":{"secret":"<hidden>"},"pad":"xxx)"},
      // Broken after the shown part: shown, as the rest is never read.
      {R"({"pad":")" + pad + R"(", "token":)", R"({"pad":"xxx)"},
      {"token=abc&" + pad, ""},
      {R"({"a":1 "token":"abc")" + pad, ""},
  };
  for (const Case& c : cases) {
    const std::string shown = orv::LoggableJson(c.text);
    SCOPED_TRACE(shown);
    EXPECT_EQ(shown.find("abc"), std::string::npos);
    if (c.start.empty()) {
      EXPECT_EQ(shown, "<" + std::to_string(c.text.size()) + " bytes, not JSON>");
      continue;
    }
    EXPECT_EQ(shown.rfind(c.start, 0), 0u);
    EXPECT_LE(shown.size(), kLogExcerptBytes);
    const std::string suffix = "...(" + std::to_string(c.text.size()) + " bytes)";
    EXPECT_EQ(shown.substr(shown.size() - suffix.size()), suffix);
  }
}

TEST(Secrets, LoggableParamOfALongValueIsItsExcerpt) {
  const std::string plain(100000, 'p');
  EXPECT_EQ(orv::LoggableParam("note", plain.c_str()), LogExcerpt(plain));
  const std::string json = R"( {"token":"abc","pad":")" + plain + R"("})";
  const std::string shown = orv::LoggableParam("context", json.c_str());
  EXPECT_EQ(shown.rfind(R"({"token":"<hidden>","pad":"ppp)", 0), 0u);
  EXPECT_LE(shown.size(), kLogExcerptBytes);
  EXPECT_EQ(orv::LoggableParam("token", plain.c_str()), "<hidden>");
}

TEST(Secrets, LoggableExcerptIsHideSecretsCutToAnExcerpt) {
  Json::Value small;
  small["token"] = "abc";
  small["list"][0]["appkey"] = 5;
  small["name"] = "n";
  EXPECT_EQ(orv::LoggableExcerpt(small), R"({"list":[{"appkey":"<hidden>"}],"name":"n","token":"<hidden>"})");

  Json::Value big;
  big["a_token"] = "abc";
  big["b"] = std::string(1 << 20, 'y');
  big["c_token"] = "def";
  const std::string shown = orv::LoggableExcerpt(big);
  EXPECT_EQ(shown.rfind(R"({"a_token":"<hidden>","b":"yyy)", 0), 0u);
  EXPECT_EQ(shown.size(), kLogExcerptBytes + std::string("...(cut)").size());
  EXPECT_EQ(shown.substr(shown.size() - 8), "...(cut)");
}

// The long forms hide what HideSecrets hides inside a text member: a URL's
// query credentials, and JSON held in a text (not shown at all, as its cut
// could fall before a credential's name).
TEST(Secrets, LongFormsHideCredentialsInsideTextMembers) {
  const std::string pad(20000, 'x');
  const std::string json = R"({"url":"wss://h/p?a=1&token=abc","info":"{\"ticket\":\"def\"}","pad":")" + pad +
                           R"("})";
  Json::Value value;
  value["a_url"] = "wss://h/p?a=1&token=abc";
  value["info"] = R"({"ticket":"def"})";
  value["long_info"] = R"({"pad":")" + pad + R"(","ticket":"ghi"})";
  value["pad"] = pad;
  for (const std::string& shown : {orv::LoggableJson(json), orv::LoggableParam("context", json.c_str()),
                                   orv::LoggableExcerpt(value)}) {
    SCOPED_TRACE(shown);
    for (const char* secret : {"abc", "def", "ghi"}) EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
    EXPECT_NE(shown.find("wss://h/p?a=1&token=<hidden>"), std::string::npos);
  }
  EXPECT_NE(orv::LoggableExcerpt(value).find(R"("info":"{\"ticket\":\"<hidden>\"}")"), std::string::npos);
}


// Every name by what a log line shows of its value: credentials by any of
// their usual names and spellings (a word of the name, the last word "key"),
// personal values by their words, and names that only hold such a word
// inside another word, or are the cloud's and the application's own, shown.
TEST(Secrets, NamesAndWhatTheirValuesShow) {
  enum Shows { kShown, kSecret, kPersonal };
  const std::pair<Shows, std::vector<const char*>> rows[] = {
      {kSecret,
       {"token", "Token", "et_token", "AccessToken", "ticket", "appkey", "AppKey", "et_appkey", "app_key", "api_key",
        "key", "user_key", "client-key", "secret", "client_secret", "password", "credentials", "Authorization", "auth",
        "oauth_state", "Cookie", "set-cookie", "sessionid", "session_key", "signature", "x_signature", "passwd",
        "db_pwd", "passphrase", "csrf_token", "bearer", "ak_secret"}},
      // Short names as whole words.
      {kSecret,
       {"sig", "SIG", "url_sig", "x-sig", "sig_v2", "jwt", "id_jwt", "private", "private_key", "privatekey",
        "PrivateKey", "otp", "sms_otp", "smsOtp", "OTP-code", "passcode", "pin", "PIN", "user_pin", "pinCode",
        "pin-code", "pass", "userPass", "user_pass", "PASS", "sk", "app_sk", "skValue", "nonce", "client_nonce"}},
      // A number glued on is a word of its own.
      {kSecret, {"pin2", "otp1", "PIN2", "clientKey2", "encryption_key_v2", "api_key2", "sk1"}},
      // A session's id by its short names.
      {kSecret, {"sid", "SID", "user_sid", "sid2", "PHPSESSID", "phpsessid"}},
      // "key" as the last word however it is joined on.
      {kSecret,
       {"encryptionKey", "clientKey", "licenseKey", "signingKey", "hmacKey", "api.key", "app:key", "Api Key",
        "X-Api-Key", "license key"}},
      {kPersonal,
       {"imei", "IMEI", "device_imei", "dev_imei", "deviceImei", "mac", "net_mac", "macAddress", "ip", "net_ip",
        "ipAddress", "ip_list", "bssid", "wifiBssid", "latitude", "geo_latitude", "longitude", "geo-longitude", "lat",
        "lng", "geo_lat", "address_l1", "address_l2", "address_l3", "address_l4", "address_l5", "geo_address_l1",
        "addressL5", "city_code", "cityCode"}},
      // A postal address and a street, by their words.
      {kPersonal,
       {"address", "Address", "home_address", "deliveryAddress", "address2", "address_l6", "address_line",
        "address_line6", "street", "Street", "street_name", "streetNumber", "home-street2"}},
      // With a number glued on, and run together in lower case.
      {kPersonal,
       {"imei2", "mac1", "ipv4", "ipV6", "IPv4", "lat2", "ipaddress", "ipaddr", "deviceipaddress", "macaddr",
        "macaddress", "latlng", "lnglat", "address_line1", "address_line_5", "addressline2", "citycode"}},
      // The longitude by its short name beside "lat", also as a word.
      {kPersonal, {"lon", "LON", "geo_lon", "userLon", "lon2", "lon-deg", "latlon", "lonlat"}},
      // The device's other numbers, the user's phone and e-mail.
      {kPersonal,
       {"meid", "imsi", "iccid", "udid", "msisdn", "device_meid", "simIccid", "phone", "Phone", "phoneNumber",
        "phone_number", "phonenumber", "user_phone", "phone2", "mobile", "mobileNo", "mobileno", "tel", "tel_no",
        "telephone", "cellphone", "email", "Email", "user_email", "emailAddress", "emailaddress", "useremail",
        "mail", "contact_mail", "mail_address"}},
      {kShown,
       {"format", "keyword", "keyboard", "hotkeys", "monkey", "key_id", "keyId", "voice", "url", "kws_model_ver",
        "ak_id", "device_id", "dialog_uuid", "", "ping", "spinner", "mapping", "pinyin", "typing", "shipping",
        "opinion", "signal", "signed-integer", "design", "assign", "hotplug", "footprint", "passage", "bypass",
        "highpass", "lowpass", "skip", "task", "desk", "nonces", "name", "namespace", "task_id", "message_id",
        "header", "payload", "status", "status_text", "result", "text", "query", "answer", "index", "userId",
        "wakeup_word", "voice_len", "dialect", "sample_rate", "tts_interrupted", "speaker", "pitch", "hmac", "zip",
        "vip", "macro", "description", "type", "carrier", "model", "flat", "latency", "server_address",
        "city", "code", "enable_save_logs", "save_wav", "debug_path", "workspace", "start_jobs"}},
      // A machine's address; "address" and "street" inside other words.
      {kShown,
       {"bind_address", "remoteAddress", "proxy_address2", "host-address", "addressee", "addresses", "streets",
        "streetlight", "mainstreet"}},
      // Numbers glued on words that are shown, and rule words inside others.
      {kShown,
       {"keyboard2", "key_id2", "hmac256", "zip4", "flat3", "v2",
        "timeinterval", "skip2", "passage1", "highpass2", "monkey3", "shipping2"}},
      // The new words inside others.
      {kShown,
       {"microphone", "microphones", "headphone", "headphones", "hotel",
        "telemetry", "mobility", "side", "inside", "sidebar", "consider", "mailbox", "hotmail_like", "telnet",
        "meridian", "udp_port"}},
      // "lon" inside ordinary words, and the altitude.
      {kShown, {"long", "Long", "longName", "long_press", "salon", "colon", "along", "alt", "altitude"}},
  };
  for (const auto& [shows, names] : rows) {
    for (const char* name : names) {
      EXPECT_EQ(orv::IsSecretName(name), shows == kSecret) << name;
      EXPECT_EQ(orv::IsPersonalName(name), shows == kPersonal) << name;
      EXPECT_EQ(orv::LoggableParam(name, "v4lue") == "<hidden>", shows != kShown) << name;
    }
  }
  EXPECT_STREQ(orv::LoggableValue("appkey", "k"), "<hidden>");
  EXPECT_STREQ(orv::LoggableValue("format", "pcm"), "pcm");
  EXPECT_EQ(orv::LoggableJson(R"({"device":{"imei":"8600","model":"m"},"network":{"ip":"10.1.2.3","mac":"aa:bb",)"
                              R"("type":"wifi"},"geography":{"latitude":"31.2","longitude":"121.5",)"
                              R"("address_l1":"1 Main St","city_code":"21"}})"),
            R"({"device":{"imei":"<hidden>","model":"m"},"geography":{"address_l1":"<hidden>",)"
            R"("city_code":"<hidden>","latitude":"<hidden>","longitude":"<hidden>"},)"
            R"("network":{"ip":"<hidden>","mac":"<hidden>","type":"wifi"}})");
}

// The credential forms of a free text, as a status text or a failure text
// holds them, and in JSON text members; the rest as it was.
TEST(Secrets, CredentialFormsInsideAText) {
  const std::pair<const char*, const char*> cases[] = {
      {"invalid token=abc", "invalid token=<hidden>"},
      {"Gateway:FAILED:token=abc;lang=en", "Gateway:FAILED:token=<hidden>;lang=en"},
      {"Authorization: Bearer abc.def\r\nHost: h", "Authorization: <hidden>\r\nHost: h"},
      {"header was Bearer abc, refused", "header was Bearer <hidden>, refused"},
      {"password : abc and api.key=def", "password : <hidden> and api.key=<hidden>"},
      {R"(resp={"token":"a\"bc","imei":"86","x":1})", R"(resp={"token":"<hidden>","imei":"<hidden>","x":1})"},
      {R"("Api Key": "abc")", R"("Api Key": "<hidden>")"},
      {"wss://h/p?token=abc", "wss://h/p?token=<hidden>"},
      {"time 12:30:11, keyboard=qwerty, passage: two", "time 12:30:11, keyboard=qwerty, passage: two"},
      {"token expired", "token expired"},
      {"", ""},
      // Names with a number glued on, personal names run together.
      {"pin2=1234 otp1: 5678, clientKey2=abc encryption_key_v2=def",
       "pin2=<hidden> otp1: <hidden>, clientKey2=<hidden> encryption_key_v2=<hidden>"},
      {"imei2=86 mac1=aa ipv4=10.0.0.1 ipaddress=10.0.0.2 macaddr=bb latlng=31.2 address_line1=Main",
       "imei2=<hidden> mac1=<hidden> ipv4=<hidden> ipaddress=<hidden> macaddr=<hidden> latlng=<hidden> "
       "address_line1=<hidden>"},
      // Read as a reader reads them: %XX and JSON escapes decoded first.
      {"bad token%3Dabc%26lang%3Den", "bad token%3D<hidden>%26lang%3Den"},
      {"token\\u003dabc&x=1", "token\\u003d<hidden>&x=1"},
      {"password:\\tabc, next", "password:\\t<hidden>, next"},
      {"resp={\"\\u0074oken\":\"abc\"}", "resp={\"\\u0074oken\":\"<hidden>\"}"},
      // Any scheme word after an authorization header's name.
      {"Authorization: token abc\r\nHost: h", "Authorization: <hidden>\r\nHost: h"},
      {"proxy-authorization=Custom abc;x=1", "proxy-authorization=<hidden>;x=1"},
      // Either quote; JSON written inside a text, however often escaped.
      {"{'token': 'abc', 'x': 'y'}", "{'token': '<hidden>', 'x': 'y'}"},
      {R"(resp={\"token\":\"abc\",\"x\":1})", R"(resp={\"token\":\"<hidden>\",\"x\":1})"},
      {R"(resp={\\\"token\\\":\\\"abc\\\"})", R"(resp={\\\"token\\\":\\\"<hidden>\\\"})"},
      {R"(resp={\"imei\":\"a\\\"bc\"} done)", R"(resp={\"imei\":\"<hidden>\"} done)"},
      // Shown: names that only look like the rules' words.
      {"keyboard=qwerty monkey: 1 highpass=2 skip=3 hmac=4 zip=5 flat: 6 server_address=7 key_id=8 passage: two",
       "keyboard=qwerty monkey: 1 highpass=2 skip=3 hmac=4 zip=5 flat: 6 server_address=7 key_id=8 passage: two"},
      {"100%25 done, C:\\temp\\new: ok", "100%25 done, C:\\temp\\new: ok"},
      // A Cookie header's every pair, to its line's end.
      {"Cookie: lang=en; sid=abc\r\nHost: h", "Cookie: <hidden>\r\nHost: h"},
      {"Set-Cookie: id=\"abc\"; Path=/; HttpOnly", "Set-Cookie: <hidden>"},
      {"{'Cookie': 'lang=en; sid=abc'}", "{'Cookie': '<hidden>'}"},
      {"cookie=lang; sid=abc", "cookie=<hidden>; sid=<hidden>"},
      // A line break around the separator.
      {"password:\nabc next", "password:\n<hidden> next"},
      {"password\r\n:\r\n abc", "password\r\n:\r\n <hidden>"},
      {"password:\\n\\nabc", "password:\\n\\n<hidden>"},
      // Percent escapes however often encoded.
      {"token%253Dabc%2526lang%253Den", "token%253D<hidden>%2526lang%253Den"},
      {"%2574oken%25253Dabc", "%2574oken%25253D<hidden>"},
      // XML elements, a CDATA section.
      {"<token>abc</token><lang>en</lang>", "<token><hidden></token><lang>en</lang>"},
      {"<auth:Password type=\"t\">abc</auth:Password>", "<auth:Password type=\"<hidden>\"><hidden></auth:Password>"},
      {"<credentials>\n  <pin>abc</pin>\n</credentials>", "<credentials>\n  <pin><hidden></pin>\n</credentials>"},
      {"<imei><![CDATA[86]]></imei>", "<imei><![CDATA[<hidden>]]></imei>"},
      {"<token value=\"abc\"/><x a=\"1\"/>", "<token value=\"<hidden>\"/><x a=\"1\"/>"},
      // HTML entities, also escaped again.
      {"&quot;token&quot;:&quot;abc&quot;,&quot;x&quot;:1", "&quot;token&quot;:&quot;<hidden>&quot;,&quot;x&quot;:1"},
      {"{&#39;pin&#39;: &#x27;abc&#x27;}", "{&#39;pin&#39;: &#x27;<hidden>&#x27;}"},
      {"&amp;quot;token&amp;quot;:&amp;quot;abc&amp;quot;", "&amp;quot;token&amp;quot;:&amp;quot;<hidden>&amp;quot;"},
      {"&lt;token&gt;abc&lt;/token&gt;", "&lt;token&gt;<hidden>&lt;/token&gt;"},
      {"a=1&amp;token=abc", "a=1&amp;token=<hidden>"},
      // "=>" and ":=" as separators.
      {"token => abc, 'pin' => 'def', otp := ghi", "token => <hidden>, 'pin' => '<hidden>', otp := <hidden>"},
      // A bare JWT, also encrypted (five parts).
      {"sent eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjMifQ.c2lnbmF0dXJl back", "sent <hidden> back"},
      {"id=eyJhbGciOiJSU0EifQ..aXY.Y2lwaGVy.dGFn;", "id=<hidden>;"},
      {"eyJhbGciOiJub25lIn0.eyJzdWIiOiIxIn0.", "<hidden>"},
      // The user and password before a host without a scheme; e-mail addresses.
      {"connect admin:pw@10.0.0.1:443 failed", "connect <hidden>@10.0.0.1:443 failed"},
      {"db user%3Apw%40db.local", "db <hidden>%40db.local"},
      {"mail alice.smith+sdk@example.com, bob@h", "mail <hidden>@example.com, <hidden>@h"},
      {"\"owner\":\"alice@example.com\"", "\"owner\":\"<hidden>@example.com\""},
      // Phone numbers.
      {"call +86 138 0013 8000 or +1 (415) 555-0123, (415) 555-0123, 415-555-0123, 415.555.0123",
       "call <hidden> or <hidden>, <hidden>, <hidden>, <hidden>"},
      {"sms 13800138000 138-0013-8000 138 0013 8000", "sms <hidden> <hidden> <hidden>"},
      // An IMEI under any name, a bare MAC address.
      {"hw_id=490154203237518, serial 35-209900-176148-1;", "hw_id=<hidden>, serial <hidden>;"},
      {"\"device_id\":\"860000000000001\"", "\"device_id\":\"<hidden>\""},
      {"wifi aa:bb:cc:dd:ee:ff via 00-1A-2B-3C-4D-5E, aabb.ccdd.eeff.", "wifi <hidden> via <hidden>, <hidden>."},
      // By their names.
      {"phone: 555, email=a, tel=1, mobileNo=2, msisdn=3, sid=4", "phone: <hidden>, email=<hidden>, tel=<hidden>, "
       "mobileNo=<hidden>, msisdn=<hidden>, sid=<hidden>"},
      {R"("address": "1 Main St", "street": "Elm", address=Elm_1, 'home_address': '2 Elm St')",
       R"("address": "<hidden>", "street": "<hidden>", address=<hidden>, 'home_address': '<hidden>')"},
      // A scheme word takes its token along across a line break or a tab,
      // also written as an escape.
      {"Authorization: Bearer\nabc\r\nHost: h", "Authorization: <hidden>\r\nHost: h"},
      {"Authorization: Basic\r\n  abc", "Authorization: <hidden>"},
      {"sent Bearer\nabc back, bearer\tdef, Bearer\\nghi",
       "sent Bearer\n<hidden> back, bearer\t<hidden>, Bearer\\n<hidden>"},
      {"Bearer\n\tabc", "Bearer\n\t<hidden>"},
      {"Bearer\nabc", "Bearer\n<hidden>"},
      {"Bearer\r\nabcdefghijklmnop", "Bearer\r\n<hidden>"},
      // Any other first word after an authorization header's name: not
      // across a line break, where the next header starts.
      {"Authorization: abc\r\nHost: h", "Authorization: <hidden>\r\nHost: h"},
      // An IMEI with blanks or dashes, an IMEISV (16 digits).
      {"imei 35 209900 176148 22, 35-209900-176148-23; 3520990017614824 and 35 209900 176148 1",
       "imei <hidden>, <hidden>; <hidden> and <hidden>"},
      // Phone numbers in national or "00" form.
      {"call 0033 6 12 34 58 38 or 06 12 34 58 39, 06-12-34-58-40, 06.12.34.58.41, 0612345842, 030 1234 5678, "
       "001 415 555 0123", "call <hidden> or <hidden>, <hidden>, <hidden>, <hidden>, <hidden>, <hidden>"},
      {"0612345843", "<hidden>"},
      // Shown: dates, times, versions, ids, counts and durations that only
      // look like the new forms.
      {"on 19.12.2026 12:30, 01.02.2026 12:30:05, 01-02-2026, 2026-01-02 08:30, 00:01:23.456, v0.12.345, 0.9.10",
       "on 19.12.2026 12:30, 01.02.2026 12:30:05, 01-02-2026, 2026-01-02 08:30, 00:01:23.456, v0.12.345, 0.9.10"},
      {"id 01234567-8901-4abc-8def-0123456789ab, 0000012345 frames, 05 10 15 20 ms, 0.5 s, 1220 ms, 16000 Hz",
       "id 01234567-8901-4abc-8def-0123456789ab, 0000012345 frames, 05 10 15 20 ms, 0.5 s, 1220 ms, 16000 Hz"},
      {"counts 123456789 0123456 012345678 1234567890 35 209900 17614 2 00 33", "counts 123456789 0123456 012345678 "
       "1234567890 35 209900 17614 2 00 33"},
      {"basic\n\n, negotiate, the bearer", "basic\n\n, negotiate, the bearer"},
      // Shown: what only looks like these forms.
      {"time 12:30:11 on 2026-12-19, v1.2.3, build 20261219_030030, 16000 Hz, 240093, 192.168.1.20",
       "time 12:30:11 on 2026-12-19, v1.2.3, build 20261219_030030, 16000 Hz, 240093, 192.168.1.20"},
      {"a <b>bold</b> <keyboard>qwerty</keyboard> <br/> x => y, a&b, &amp; &nbsp; 1 < 2 > 0",
       "a <b>bold</b> <keyboard>qwerty</keyboard> <br/> x => y, a&b, &amp; &nbsp; 1 < 2 > 0"},
      {"id 8d3c5e2f-1a2b-4c3d-9e8f-0123456789ab, ts 1734567890123 12345678901234 12345678901 +5 (12) 3",
       "id 8d3c5e2f-1a2b-4c3d-9e8f-0123456789ab, ts 1734567890123 12345678901234 12345678901 +5 (12) 3"},
      {"eyJust.a.b, a.b.c, www.example.com, aa:bb:cc, @home, cc@, 1+1=2, x-y-z",
       "eyJust.a.b, a.b.c, www.example.com, aa:bb:cc, @home, cc@, 1+1=2, x-y-z"},
      {"Cookies are off; session ok", "Cookies are off; session ok"},
      // A clean text, then one of its size and its place among the clean
      // texts a thread keeps (the same first, middle and last byte) that
      // holds a credential: the second is read, not taken for the first.
      {"note: taken=Fq1abc; lang=en", "note: taken=Fq1abc; lang=en"},
      {"note: token=Fq1abc; lang=en", "note: token=<hidden>; lang=en"},
  };
  // Asked twice: what a thread keeps of a text it read changes no answer.
  for (int round = 0; round < 2; ++round) {
    for (const auto& [text, shown] : cases) EXPECT_EQ(orv::HideCredentialForms(text), shown) << text;
  }
  EXPECT_EQ(orv::LoggableJson(R"({"header":{"status_text":"invalid token=abc"},"payload":{"note":"Bearer def"}})"),
            R"({"header":{"status_text":"invalid token=<hidden>"},"payload":{"note":"Bearer <hidden>"}})");
  EXPECT_EQ(orv::LoggableParam("note", "Authorization: Basic abc"), "Authorization: <hidden>");
}

// A peer's text: JSON with its members and text members hidden; any other
// text escaped and its credential forms hidden.
TEST(Secrets, LoggablePeerTextOfJsonAndOfOtherTexts) {
  EXPECT_EQ(orv::LoggablePeerText(R"({"header":{"name":"TaskFailed","status_text":"Authorization: Bearer abc"},)"
                                  R"("payload":{"password":"def","device":{"imei":"86"},"result":"hi"}})"),
            R"({"header":{"name":"TaskFailed","status_text":"Authorization: <hidden>"},)"
            R"("payload":{"device":{"imei":"<hidden>"},"password":"<hidden>","result":"hi"}})");
  EXPECT_EQ(orv::LoggablePeerText("name of Json invalid resp={\"token\":\"abc\"\n"),
            R"(name of Json invalid resp={"token":"<hidden>"\n)");
  EXPECT_EQ(orv::LoggablePeerText("bad token=abc\x01"), "bad token=<hidden>\\x01");
  const std::string pad(20000, 'x');
  const std::string shown = orv::LoggablePeerText(R"({"status_text":"token=abc","pad":")" + pad + R"("})");
  EXPECT_EQ(shown.rfind(R"({"status_text":"token=<hidden>","pad":"xxx)", 0), 0u) << shown;

  // The spellings a reader still reads as a credential, in the texts a peer
  // sends: a close reason, a failure text, text members of its JSON, short
  // and long (read without parsing); in a line that ships (warning and
  // above) only their shape (core/shipped_text.h; its own test has the
  // failure texts' rows).
  const std::string message =
      R"({"header":{"name":"X","status":1,"status_text":"Failed. Authorization: token abc"},)"
      R"("payload":{"device":{"imei2":"86"},"note":"Basic ghi","result":"hello world","scores":[1,"two"]}})";
  struct Row {
    std::string text;
    int level;
    std::string shown;  // the whole line, or how it starts for a long text
  };
  const Row rows[] = {
      {"closed: password:\tabc", kLogLevelDebug, "closed: password:\\t<hidden>"},
      {"closed: password:\tabc", kLogLevelError, "<21 bytes, not JSON>"},
      {"refused: token%3Dabc%26lang%3Den", kLogLevelInfo, "refused: token%3D<hidden>%26lang%3Den"},
      {R"(Json invalid resp={\"token\":\"abc\"})", kLogLevelError, "<37 bytes, not JSON>"},
      {"name of Json invalid resp={'pin2': 'abc'}", kLogLevelError, "<41 bytes, not JSON>"},
      {R"({"status_text":"body={\\\"token\\\":\\\"abc\\\"}"})", kLogLevelDebug,
       R"({"status_text":"body={\\\"token\\\":\\\"<hidden>\\\"}"})"},
      {R"({"note":"x {\"\\u0074oken\":\"abc\"}"})", kLogLevelInfo, R"({"note":"x {\"\\u0074oken\":\"<hidden>\"}"})"},
      {R"({"\u0074oken":"abc","ipaddress":"10.0.0.1","keyboard":"k"})", kLogLevelDebug,
       R"({"ipaddress":"<hidden>","keyboard":"k","token":"<hidden>"})"},
      {message, kLogLevelInfo,
       R"({"header":{"name":"X","status":1,"status_text":"Failed. Authorization: <hidden>"},)"
       R"("payload":{"device":{"imei2":"<hidden>"},"note":"Basic <hidden>","result":"hello world",)"
       R"("scores":[1,"two"]}})"},
      {message, kLogLevelWarning,
       R"({"header":{"name":"<1 bytes>","status":1,"status_text":"<32 bytes>"},)"
       R"("payload":{"device":{"<name, 5 bytes>":"<hidden>"},"<name, 4 bytes>":"<9 bytes>","result":"<11 bytes>",)"
       R"("<name, 6 bytes>":"<array, 2 items>"}})"},
      {R"(["hello",{"a":"b"}])", kLogLevelError, R"("<array, 2 items>")"},
      // A text that is no message: by its length.
      {R"(name of Json invalid resp={"header":{"name":"No","status":1},"payload":{"result":"hello"}})",
       kLogLevelError, "<90 bytes, not JSON>"},
      {R"({"status_text":"token\u003dabc password:\tdef","pad":")" + pad + R"("})", kLogLevelDebug,
       R"({"status_text":"token\u003d<hidden> password:\t<hidden>","pad":"xxx)"},
      {R"({"payload":{"result":"hello","pin2":"abc"},"header":{"status_text":"token=def"},"pad":")" + pad + R"("})",
       kLogLevelError,
       R"({"payload":{"result":"<5 bytes>","<name, 4 bytes>":"<hidden>"},"header":{"status_text":"<9 bytes>"},)"
       R"("<name, 3 bytes>":"<20000 bytes>"})"},
      // The later spellings, in a close or failure text and in text members
      // (also of a long text, read without parsing), at the debug levels.
      {"closed: Cookie: lang=en; sid=abc", kLogLevelDebug, "closed: Cookie: <hidden>"},
      {"refused: password:\nabc", kLogLevelInfo, "refused: password:\\n<hidden>"},
      {"refused: token%253Dabc", kLogLevelVerbose, "refused: token%253D<hidden>"},
      {"bad body <auth><token>abc</token></auth>", kLogLevelDebug, "bad body <auth><token><hidden></token></auth>"},
      {R"({"status_text":"&quot;token&quot;:&quot;abc&quot;","note":"pin => def"})", kLogLevelDebug,
       R"({"note":"pin => <hidden>","status_text":"&quot;token&quot;:&quot;<hidden>&quot;"})"},
      {R"({"result":"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjMifQ.c2lnbmF0dXJl","sent":"Cookie: a=1; sid=ghi"})",
       kLogLevelInfo, R"({"result":"<hidden>","sent":"Cookie: <hidden>"})"},
      {"login admin:def@db.local refused", kLogLevelInfo, "login <hidden>@db.local refused"},
      {R"({"contact":"alice@example.com","note":"call +1 415 555 0123","device_id":"490154203237518",)"
       R"("wifi":"aa:bb:cc:dd:ee:ff","n":13800138000,"phone":"555","imei_like":860000000000001})",
       kLogLevelDebug,
       R"({"contact":"<hidden>@example.com","device_id":"<hidden>","imei_like":"<hidden>","n":"<hidden>",)"
       R"("note":"call <hidden>","phone":"<hidden>","wifi":"<hidden>"})"},
      {R"({"note":"<token>abc</token> 13800138000","n":490154203237518,"mail":"x","pad":")" + pad + R"("})",
       kLogLevelDebug, R"({"note":"<token><hidden></token> <hidden>","n":"<hidden>","mail":"<hidden>","pad":"xxx)"},
      // The longitude under "lon", as a JSON member and in a query text;
      // the ordinary words that hold its letters, and the altitude, shown.
      {R"({"lat":48.858370,"lon":2.294481,"geo_lon":"2.2945","alt":35,"long":6,"salon":"x"})", kLogLevelDebug,
       R"({"alt":35,"geo_lon":"<hidden>","lat":"<hidden>","lon":"<hidden>","long":6,"salon":"x"})"},
      {"lat=48.858370&lon=2.294481&alt=35&long=6&salon=x", kLogLevelInfo,
       "lat=<hidden>&lon=<hidden>&alt=35&long=6&salon=x"},
      // Shown: the words of the controls.
      {R"({"note":"time 12:30:11, keyboard=qwerty, <b>bold</b>, x => y, v1.2.3","count":16000,"ts":1734567890123})",
       kLogLevelDebug,
       R"({"count":16000,"note":"time 12:30:11, keyboard=qwerty, <b>bold</b>, x => y, v1.2.3","ts":1734567890123})"},
  };
  for (const Row& row : rows) {
    const std::string line = orv::LoggablePeerText(row.text, row.level);
    if (row.text.size() <= 16 * 1024) {
      EXPECT_EQ(line, row.shown) << row.text;
    } else {
      EXPECT_EQ(line.rfind(row.shown, 0), 0u) << line;
    }
    for (const char* value :
         {"abc", "def", "ghi", "86", "10.0.0.1", "alice", "555", "sid=", "eyJ", "ee:ff", "13800", "48.85", "2.294"}) {
      EXPECT_EQ(line.find(value), std::string::npos) << line;
    }
  }
}

// Texts made of the forms' pieces in random order, cut anywhere: every
// reader stays inside the text (the sanitizer builds check) and answers.
TEST(Secrets, PiecesOfTheFormsInAnyOrderAreReadWithinTheText) {
  const char* const pieces[] = {
      "token", "Cookie", "pin", ":", "=", "=>", ":=", " ", "\n", "\r\n", "\\", "\\\"", "\"", "'", "%", "%25",
      "%253D", "%3D", "&", "&amp;", "&quot;", "&#39;", "&#x", ";", "<", ">", "</", "/>", "<![CDATA[", "]]>",
      "<token>", "<a:pin ", "eyJhbGciOiJIUzI1NiJ9", ".", "..", "@", "a", "user", "+", "(", ")", "-", "86", "138",
      "0013", "8000", "415", "555", "0123", "490154203237518", "aa", "bb", ":ff", "Bearer ", "\\u003d", "\u00e4"};
  uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const int count = static_cast<int>(next() % 24);
    for (int i = 0; i < count; ++i) text += pieces[next() % (sizeof(pieces) / sizeof(pieces[0]))];
    if (!text.empty() && next() % 3 == 0) text.resize(next() % text.size());
    const std::string shown = orv::HideCredentialForms(text);
    EXPECT_EQ(shown.empty(), text.empty()) << text;
    orv::HideCredentialForms(shown);
    orv::LoggablePeerText(text);
    orv::LoggablePeerText("{\"note\":\"" + text + "\"}");
    orv::LoggableParam("note", text.c_str());
  }
}

bool IsUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

// A long text of three-byte characters is cut between characters wherever
// its excerpt ends, in every form a line takes.
TEST(Secrets, ExcerptsOfLongTextsAreWholeCharacters) {
  std::string han;
  for (int i = 0; i < 7000; ++i) han += "\xE4\xB8\xAD";  // U+4E2D
  for (const char* name : {"r", "re", "res"}) {
    const std::string json = std::string("{\"") + name + "\":\"" + han + "\"}";
    Json::Value value;
    value[name] = han;
    for (const std::string& line : {orv::LoggablePeerText(json), orv::LoggablePeerText(json, kLogLevelError),
                                    orv::LoggableJson(json), orv::LoggablePeerText("note " + han),
                                    orv::LoggableParam("note", han.c_str()), orv::LoggableExcerpt(value)}) {
      EXPECT_TRUE(IsUtf8(line)) << line;
      EXPECT_LE(line.size(), kLogExcerptBytes + 16);
    }
    const std::string shown = orv::LoggablePeerText(json);
    EXPECT_EQ(shown.rfind(std::string("{\"") + name + "\":\"\xE4\xB8\xAD", 0), 0u) << shown;
  }
}

// A credential's value is hidden whatever its type, in every form a log
// line takes: the parsed one, the long text's excerpt and the value's.
TEST(Secrets, ListsAndObjectsUnderACredentialsNameAreHiddenWhole) {
  const std::string json = R"({"token":["abc"],"credentials":{"value":"def","n":[1]},"password":[[{"x":"ghi"}]],)"
                           R"("pin":{"a":"}]\"jkl"},"keep":{"list":[1,"two"]}})";
  const std::string shown = R"({"credentials":"<hidden>","keep":{"list":[1,"two"]},"password":"<hidden>",)"
                            R"("pin":"<hidden>","token":"<hidden>"})";
  EXPECT_EQ(orv::LoggableJson(json), shown);
  Json::Value value;
  ASSERT_TRUE(orv::ParseJson(json, orv::JsonParseMode::kStrict, &value));
  EXPECT_EQ(orv::LoggableExcerpt(value), shown);
  EXPECT_EQ(orv::LoggableParam("context", json.c_str()), shown);

  const std::string pad(20000, 'x');
  const std::string long_json = json.substr(0, json.size() - 1) + R"(,"pad":")" + pad + R"("})";
  const std::string long_shown = orv::LoggableJson(long_json);
  EXPECT_EQ(long_shown.rfind(R"({"token":"<hidden>","credentials":"<hidden>","password":"<hidden>","pin":"<hidden>",)"
                             R"("keep":{"list":[1,"two"]},"pad":"xxx)",
                             0),
            0u)
      << long_shown;
  // A credential's list that never closes: the text is not JSON.
  const std::string open_list = R"({"token":["abc",")" + pad;
  EXPECT_EQ(orv::LoggableJson(open_list), "<" + std::to_string(open_list.size()) + " bytes, not JSON>");
}

// The fragment is read like the query; names are decoded before they are
// looked at.
TEST(Secrets, LoggableUrlReadsTheFragmentAndEncodedNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h/cb#access_token=abc&state=1", "https://h/cb#access_token=<hidden>&state=1"},
      {"wss://h/p?lang=en#jwt=abc", "wss://h/p?lang=en#jwt=<hidden>"},
      {"https://blob.h/f.wav?sv=2020&sig=abc%3D&se=x", "https://blob.h/f.wav?sv=2020&sig=<hidden>&se=x"},
      {"wss://h/p?app%5Fkey=abc&%74oken=def&%50IN=ghi", "wss://h/p?app%5Fkey=<hidden>&%74oken=<hidden>&%50IN=<hidden>"},
      {"wss://h/p?ping=1&signal=2#spinner=3", "wss://h/p?ping=1&signal=2#spinner=3"},
      {"see #3 and #token=abc", "see #3 and #token=<hidden>"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(orv::LoggableUrl(url), shown) << url;
}

// A URL's credentials: the values of credential-named query parameters
// (their names decoded) and a password before the host; the rest as it was.
TEST(Secrets, LoggableUrlHidesQueryAndUserCredentials) {
  const std::pair<const char*, const char*> cases[] = {
      {"wss://h/p?token=abc&lang=en", "wss://h/p?token=<hidden>&lang=en"},
      {"ws://h:80/p?lang=en&Signature=x%2By;auth=z#frag", "ws://h:80/p?lang=en&Signature=<hidden>;auth=<hidden>#frag"},
      {"GET /cloud?access%5Ftoken=t&x=1 HTTP/1.1\r\nHost: h", "GET /cloud?access%5Ftoken=<hidden>&x=1 HTTP/1.1\r\nHost: h"},
      {"wss://user:pw@h/p?sessionid=s", "wss://user:<hidden>@h/p?sessionid=<hidden>"},
      {"wss://h/p?token&empty=", "wss://h/p?token&empty="},
      // An empty value, or one hidden already, as it is.
      {"wss://h/p?token=&x=1#pin=", "wss://h/p?token=&x=1#pin="},
      {"wss://h/p?token=<hidden>&x=1", "wss://h/p?token=<hidden>&x=1"},
      {"a=1&token=2 no query", "a=1&token=2 no query"},
      {"mail me@h", "mail me@h"},
      {"", ""},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(orv::LoggableUrl(url), shown) << url;
  EXPECT_EQ(orv::LoggableParam("url", "wss://h/p?ticket=t"), "wss://h/p?ticket=<hidden>");
}

// Credentials inside text members: a JSON text held in a string, a URL.
TEST(Secrets, HideSecretsLooksIntoTextMembers) {
  EXPECT_EQ(orv::LoggableJson(R"({"name":"extend_info","value":"{\"token\":\"t\",\"a\":[{\"auth\":1}]}"})"),
            R"({"name":"extend_info","value":"{\"a\":[{\"auth\":\"<hidden>\"}],\"token\":\"<hidden>\"}"})");
  EXPECT_EQ(orv::LoggableJson(R"({"url":"wss://h/p?token=t","text":"{not json"})"),
            R"({"text":"{not json","url":"wss://h/p?token=<hidden>"})");
  EXPECT_EQ(orv::LoggableParam("context", R"({"custom":{"Cookie":"c","voice":"v"}})"),
            R"({"custom":{"Cookie":"<hidden>","voice":"v"}})");
}

// A member name that is itself a personal value or a credential (a service
// keying a map by e-mail addresses, phone numbers or tokens) is hidden as
// in a free text, in every form a debug line takes: the parsed text, the
// long text's excerpt, the value's excerpt and its hidden copy; other names
// as they are.
TEST(Secrets, NamesThatArePersonalValuesOrCredentialsAreHiddenLikeValues) {
  const std::string members =
      R"("alice@mail.example":1,"+33 6 12 34 58 02":2,"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.c2lnbmF0dXJl":3,)"
      R"("token=abc":4,"Bearer def":5,"contacts":{"+33612345803":{"name":"x"},"06 12 34 58 39":6},"keep":"k",)"
      R"("q\"uote":7,"caf\u00e9":8)";
  const std::string json = "{" + members + "}";
  const std::string shown =
      R"({"<hidden>":2,"Bearer <hidden>":"<hidden>","<hidden>@mail.example":"<hidden>","café":8,)"
      R"("contacts":{"<hidden>":{"name":"x"},"<hidden>":6},"<hidden>":3,"keep":"k","q\"uote":7,)"
      R"("token=<hidden>":"<hidden>"})";
  Json::Value value;
  ASSERT_TRUE(orv::ParseJson(json, orv::JsonParseMode::kStrict, &value));
  const std::string pad(20000, 'x');
  const std::string long_json = "{" + members + R"(,"pad":")" + pad + R"("})";
  const std::string long_shown = orv::LoggableJson(long_json);
  EXPECT_EQ(long_shown.rfind(R"({"<hidden>@mail.example":"<hidden>","<hidden>":2,"<hidden>":3,"token=<hidden>":)"
                             R"("<hidden>","Bearer <hidden>":"<hidden>","contacts":{"<hidden>":{"name":"x"},)"
                             R"("<hidden>":6},)"
                             R"("keep":"k","q\"uote":7,"caf\u00e9":8,"pad":"xxx)",
                             0),
            0u)
      << long_shown;
  const std::string hidden_copy = orv::WriteJsonLine(orv::HideSecrets(value));
  for (const std::string& line : {orv::LoggableJson(json), orv::LoggablePeerText(json), orv::LoggableExcerpt(value),
                                  long_shown, hidden_copy}) {
    SCOPED_TRACE(line);
    for (const char* value : {"alice", "+33", "612", "eyJ", "abc", "def", "06 12"}) {
      EXPECT_EQ(line.find(value), std::string::npos) << value;
    }
    EXPECT_NE(line.find(R"("keep":"k")"), std::string::npos);
    EXPECT_NE(line.find(R"("contacts":{)"), std::string::npos);
  }
  // Asked twice: what a thread keeps of a name changes no answer.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(orv::LoggableJson(json), shown);
    EXPECT_EQ(orv::LoggableExcerpt(value), shown);
  }
}

// A personal number written as a JSON real (an IMEI with ".0", a mobile
// number with an exponent) is hidden as the same number written as an
// integer is, in every form a debug line takes; fractions, other reals and
// other whole numbers are shown.
TEST(Secrets, PersonalNumbersWrittenAsRealsAreHiddenLikeIntegers) {
  const std::string members = R"("a":490154203237518.0,"b":1.3800138e10,"c":3.52099001761481e14,"d":2.5,)"
                              R"("e":16000.0,"f":12345678901.5)";
  const std::string json = "{" + members + "}";
  const std::string shown = R"({"a":"<hidden>","b":"<hidden>","c":"<hidden>","d":2.5,"e":16000,)"
                            R"("f":12345678901.5})";
  Json::Value value;
  ASSERT_TRUE(orv::ParseJson(json, orv::JsonParseMode::kStrict, &value));
  EXPECT_EQ(orv::LoggableJson(json), shown);
  EXPECT_EQ(orv::LoggablePeerText(json), shown);
  EXPECT_EQ(orv::LoggableExcerpt(value), shown);
  EXPECT_EQ(orv::WriteJsonLine(orv::HideSecrets(value)), shown);
  // A long text, read without parsing, shows the numbers as written.
  const std::string pad(20000, 'x');
  const std::string long_shown = orv::LoggableJson("{" + members + R"(,"pad":")" + pad + R"("})");
  EXPECT_EQ(long_shown.rfind(R"({"a":"<hidden>","b":"<hidden>","c":"<hidden>","d":2.5,"e":16000.0,)"
                             R"("f":12345678901.5,"pad":"xxx)",
                             0),
            0u)
      << long_shown;
}

}  // namespace
