#pragma once

// Masking of secrets before text reaches a log line or a configuration dump.

#include <string>
#include <string_view>

// What stands in place of a masked secret.
inline constexpr std::string_view kSecretMask = "***";

// Returns the text with the user info (key:secret[:token]) of every URL or URI in it replaced by
// kSecretMask: "s3://AK:SK@bucket/a" becomes "s3://***@bucket/a". Secrets may hold "/" or "+";
// the user info is taken up to the first "@" after "://" (before any blank). An "@" inside a path
// ("host/dir/a@b") is left as it is. Text without user info comes back unchanged.
std::string maskUrlUserInfo(std::string_view text);

// True when maskUrlUserInfo would change the text. Cheap when the text holds no "://".
bool hasUrlUserInfo(std::string_view text);

// True when a configuration key's name holds "secret", "password" or "token", in any case
// ("fs.qor.accessKeySecret", "kms.Password", "sts.token"). Values of such keys are never shown.
bool isSecretKeyName(std::string_view key);

// The value to show for a configuration key: kSecretMask for a secret key with a non-empty value,
// otherwise the value with any URL user info masked.
std::string maskConfigValue(std::string_view key, std::string_view value);
