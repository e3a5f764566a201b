// Keeping credentials out of log lines.
//
// Parameter texts, configuration objects and cloud commands can carry the
// access token or the application key. Whatever logs such a text logs the
// copy these helpers make, with every credential's value replaced by
// "<hidden>"; the text itself (what goes to the server) is unchanged.
//
// Thread-safety: free of shared state (each thread keeps the name rules'
// answers for the names it met last, in memory of its own).
#ifndef ORV_CORE_SECRETS_H_
#define ORV_CORE_SECRETS_H_

#include <json/value.h>

#include <string>

namespace orv {

inline constexpr const char* kHiddenValue = "<hidden>";

// A name's words are its parts between characters other than letters and
// digits, between a small letter and a capital, and between letters and
// digits, a "v" just before digits going with them: "smsOtp" (sms, otp),
// "api.key" (api, key), "Api Key", "address_l1" (address, l, 1), "pin2"
// (pin, 2), "ipv4" (ip, v4). A word of digits, or of "v" and digits, is a
// number.
//
// True for the parameter and member names that carry credentials: the one
// list every layer asks. A name counts when it holds, in any case, one of
// "token", "ticket", "secret", "password", "passwd", "passphrase", "pwd",
// "appkey", "apikey", "app_key", "api_key", "accesskey", "access_key",
// "credential", "auth" ("authorization", "oauth"...), "cookie", "session"
// ("sessionid", "session_key"...), "signature", "csrf", "xsrf", "bearer",
// "jwt", "private" ("private_key", "privatekey"...), "passcode", "sessid"
// ("PHPSESSID"); when one of its words is "sig", "otp", "pin", "pass",
// "sk", "nonce" or "sid" ("user_pin", "smsOtp", "userPass", "pin2", "otp1",
// "user_sid"; not "signal", "spinner", "passage", "skip" or "side"); or
// when its last word that is not a number is "key" ("key",
// "user_key", "clientKey", "hmacKey", "api.key", "app:key", "Api Key",
// "clientKey2", "encryption_key_v2"; not "keyboard", "monkey" or "key_id").
bool IsSecretName(const std::string& name);

// True for the names of personal values that log lines never show either:
// a name with one of the words "imei", "mac", "ip", "bssid", "latitude",
// "longitude", "lat", "lng" or "lon" ("device_imei", "deviceImei", "net_ip",
// "ipAddress", "macAddress", "imei2", "mac1", "ipv4", "geo_lon"; not "zip",
// "hmac", "flat", "long" or "salon"), the device's other numbers and the user's contacts ("meid",
// "imsi", "iccid", "udid", "msisdn", "phone", "telephone", "cellphone",
// "tel", "mobile", "email", "mail": "phoneNumber", "mobileNo",
// "user_email"; not "microphone", "hotel" or "mailbox"), the same run
// together in lower case ("ipaddress", "macaddr", "latlng", "lnglat",
// "phonenumber", "mobileno", "emailaddress"; "ipaddr", "macaddr",
// "latitude", "longitude", "bssid", "msisdn", "iccid" and "email" also
// inside a longer word), a postal address and a street by their words
// ("address", "home_address", "deliveryAddress", "address2", "street",
// "street_name"; not a machine's address after one of the words "server",
// "host", "remote", "local", "bind", "listen", "proxy", "peer", "socket",
// "gateway", "dns", "memory", "base", "broadcast" or "multicast":
// "server_address", "bind_address"; not "addressee" or "streets"), and the
// address lines and city code ("address_l1" to "address_l5",
// "address_line1", "geo_address_l1", "city_code", "citycode").
bool IsPersonalName(const std::string& name);

// `value`, or "<hidden>" when `name` carries a credential.
const char* LoggableValue(const std::string& name, const char* value);

// A parameter's value as a log line shows it: "<hidden>" for a credential or
// a personal value,
// a JSON object or array with its credentials hidden, a URL with its
// credentials hidden (LoggableUrl), the length bounded.
std::string LoggableParam(const std::string& name, const char* value);

// `text` with the credentials of every URL in it hidden: the value of each
// query or fragment parameter whose name, its %XX escapes decoded, carries
// a credential ("?token=<hidden>&lang=en", "#access_token=<hidden>",
// "?app%5Fkey=<hidden>") and the password before a host
// ("wss://user:<hidden>@host"). Other text is unchanged, so a whole request
// line or a message may be passed.
std::string LoggableUrl(const std::string& text);

// `text` with the credential forms a free text may hold hidden: what
// LoggableUrl hides; the value after a credential's or a personal value's
// name and "=" or ":" wherever it stands ("invalid token=<hidden>",
// "password: <hidden>", "\"imei\":\"<hidden>\"", "{'pin': '<hidden>'}",
// "Authorization: <hidden>" for "Authorization: Bearer abc" and for any other
// scheme word, "Authorization: token abc"); the word after an authorization
// scheme, also after a tab or a line break ("Bearer <hidden>",
// "Bearer\n<hidden>", "Authorization: Bearer\n<hidden>" read as
// "Authorization: <hidden>"); with blanks and line breaks around the
// separator ("password:\n<hidden>"), and "=>", ":=" and "==" as separators
// ("token => <hidden>"); a Cookie header's every pair up to its line's end
// ("Cookie: <hidden>" for "Cookie: lang=en; sid=abc"); the text of an XML
// element so named and its attributes' values ("<token><hidden></token>",
// "<pin><![CDATA[<hidden>]]></pin>"). The text is read as a reader reads it:
// its JSON escapes, however often it was escaped, its %XX escapes, however
// often encoded, and its HTML entities, however often escaped, decoded
// before names and separators are looked for ("token%3D<hidden>",
// "token%253D<hidden>", "&quot;token&quot;:&quot;<hidden>&quot;",
// "\"\\u0074oken\":\"<hidden>\"", "password:\\t<hidden>"), and a quote
// escaped with backslashes read as the quote of JSON written inside a text
// ("{\\\"token\\\":\\\"<hidden>\\\"}"). The personal values that need no
// name are hidden wherever a word starts: a JWT ("eyJ..." and two or four
// more base64url parts joined by dots), the user and password before a
// host's "@" and an e-mail address's own part ("<hidden>@10.0.0.1",
// "<hidden>@example.com"; "scheme://user:<hidden>@host" as LoggableUrl
// shows it), phone numbers ("+86 138 0013 8000", "+1 (415) 555-0123",
// "(415) 555-0123", "415-555-0123", "13800138000", "138-0013-8000", and in
// national or "00" form: "06 12 34 58 39", "030 1234 5678", "0612345839",
// "0033 6 12 34 58 38"), an IMEI ("490154203237518", "35-209900-176148-1",
// "35 209900 176148 1"), an IMEISV ("3520990017614822", "35 209900 176148
// 22", "35-209900-176148-22") and a MAC address ("aa:bb:cc:dd:ee:ff",
// "AA-BB-CC-DD-EE-FF", "aabb.ccdd.eeff"). Look-alike letters and zero-width
// characters inside names are not read, nor a value split across two texts,
// nor one in an encoding such as base64. What is shown is the text as it
// was, only the hidden values replaced.
std::string HideCredentialForms(const std::string& text);

// A copy of `value` whose credential and personal members, at every depth,
// read "<hidden>" whatever their type (a list or an object too; a null stays
// null); a text member that holds a JSON object or array is hidden the same
// way (and rewritten compact), any other as HideCredentialForms; a number
// that is a personal value by its form alone (an IMEI's 15 digits, an
// IMEISV's 16, a Chinese mobile number's 11) reads "<hidden>" under any
// name; a member name that is itself a personal value or a credential
// ("alice@example.com", "+33 6 12 34 58 02", "Bearer abc") is hidden as
// HideCredentialForms hides it ("<hidden>@example.com"). The same holds for
// every JSON form below.
Json::Value HideSecrets(const Json::Value& value);

// The compact form of a JSON text with its credentials hidden, for a log line.
// A text that is not JSON is not shown at all (it may hold anything): the
// answer then only says how long it was. A long text (over 16 KiB) is
// neither parsed nor copied: its first bytes are shown, read as JSON up to
// there, followed by "...(<size> bytes)", a log excerpt's length in all.
std::string LoggableJson(const std::string& text);

// LoggableJson(text) of a `text` written from `value` (WriteJson), made from
// the value: the text is not parsed again.
std::string LoggableWrittenJson(const Json::Value& value, const std::string& text);

// A text a peer sent (the cloud service's messages, failure and close texts
// that quote them), for a log line: JSON as LoggableJson shows it; any other
// text, and JSON that does not parse, as PeerExcerpt shows it with its
// credential forms hidden. The text itself (what the application gets) is
// unchanged. For a line written at the debug or info level.
std::string LoggablePeerText(const std::string& text);

// The same for a line written at `line_level`. A line at the warning level
// or above (what a shipped application writes) quotes nothing the service
// wrote: it shows the text as ShippedMessage (core/shipped_text.h) shows a
// message, by its shape ("\"result\":\"<12 bytes>\""), and any text that is
// not JSON by its length only. (A failure text, which may be the SDK's own,
// goes through ShippedFailureText instead.)
std::string LoggablePeerText(const std::string& text, int line_level);

// LoggablePeerText(text, line_level) of a text the caller has parsed
// already: `parsed` is what ParseJson (lenient) made of `text`, or null when
// it is not JSON. The text is not parsed again.
std::string LoggableParsedPeerText(const std::string& text, const Json::Value* parsed, int line_level);

// HideSecrets(value) written compactly, for a log line: at most a log
// excerpt's length, followed by "...(cut)" when the value is longer; a long
// value is never copied or written whole.
std::string LoggableExcerpt(const Json::Value& value);

}  // namespace orv

#endif  // ORV_CORE_SECRETS_H_
