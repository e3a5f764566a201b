// Keeping credentials out of log lines.
//
// Parameter texts, configuration objects and cloud commands can carry the
// access token or the application key. Whatever logs such a text logs the
// copy these helpers make, with every credential's value replaced by
// "<hidden>"; the text itself (what goes to the server) is unchanged.
//
// Thread-safety: free of shared state.
#ifndef ORV_CORE_SECRETS_H_
#define ORV_CORE_SECRETS_H_

#include <json/value.h>

#include <string>

namespace orv {

inline constexpr const char* kHiddenValue = "<hidden>";

// True for the parameter and member names that carry credentials: the one
// list every layer asks. A name counts when it holds, in any case, one of
// "token", "ticket", "secret", "password", "passwd", "passphrase", "pwd",
// "appkey", "apikey", "app_key", "api_key", "accesskey", "access_key",
// "credential", "auth" ("authorization", "oauth"...), "cookie", "session"
// ("sessionid", "session_key"...), "signature", "csrf", "xsrf", "bearer",
// "jwt", "private" ("private_key", "privatekey"...), "passcode"; when one of
// its words (its parts between characters other than letters and digits,
// or starting at a capital after a small letter) is "sig", "otp" or "pin"
// ("sig", "user_pin", "smsOtp"; not "signal", "ping" or "spinner"); or when
// it is "key" or ends in "_key" or "-key".
bool IsSecretName(const std::string& name);

// True for the names of personal values that log lines never show either:
// "imei", "mac", "ip", "latitude" and "longitude", alone or ending a name
// after "_" or "-" ("device_imei", "net_ip", "geo_latitude").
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

// A copy of `value` whose credential and personal members, at every depth,
// read "<hidden>" whatever their type (a list or an object too; a null stays
// null); a text member that holds a JSON object or array is hidden the same
// way (and rewritten compact), one that holds a URL as LoggableUrl.
Json::Value HideSecrets(const Json::Value& value);

// The compact form of a JSON text with its credentials hidden, for a log line.
// A text that is not JSON is not shown at all (it may hold anything): the
// answer then only says how long it was. A long text (over 16 KiB) is
// neither parsed nor copied: its first bytes are shown, read as JSON up to
// there, followed by "...(<size> bytes)", a log excerpt's length in all.
std::string LoggableJson(const std::string& text);

// HideSecrets(value) written compactly, for a log line: at most a log
// excerpt's length, followed by "...(cut)" when the value is longer; a long
// value is never copied or written whole.
std::string LoggableExcerpt(const Json::Value& value);

}  // namespace orv

#endif  // ORV_CORE_SECRETS_H_
