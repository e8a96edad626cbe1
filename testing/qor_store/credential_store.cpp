/*
 * Keeps credentials in a map keyed by access key id, with one mutex so each call is atomic on its
 * own. LoadFile parses a text file line by line and stores each entry through Put.
 */
#include "testing/qor_store/credential_store.h"

#include <fstream>
#include <sstream>

#include "testing/qor_store/store_util.h"

namespace kestrun::testing {

void CredentialStore::Put(const QorCredential& credential) {
    std::lock_guard lock(mu_);
    // A later Put with the same id replaces the whole earlier entry, token and expiry included.
    keys_[credential.access_key_id] = credential;
}

void CredentialStore::Remove(const std::string& access_key_id) {
    std::lock_guard lock(mu_);
    keys_.erase(access_key_id);
}

void CredentialStore::Expire(const std::string& access_key_id) {
    std::lock_guard lock(mu_);
    auto it = keys_.find(access_key_id);
    // 1 ms after the epoch is nonzero, so it no longer means "never", and it is always in the
    // past.
    if (it != keys_.end()) it->second.expires_ms = 1;
}

std::optional<QorCredential> CredentialStore::Find(const std::string& access_key_id) const {
    std::lock_guard lock(mu_);
    auto it = keys_.find(access_key_id);
    if (it == keys_.end()) return std::nullopt;
    return it->second;
}

size_t CredentialStore::Size() const {
    std::lock_guard lock(mu_);
    return keys_.size();
}

bool CredentialStore::LoadFile(const std::string& path, std::string* error) {
    std::ifstream in(path);
    if (!in) {
        *error = "cannot open credentials file " + path;
        return false;
    }
    std::string line;
    int line_no = 0;
    while (std::getline(in, line)) {
        ++line_no;
        std::istringstream fields(line);
        QorCredential c;
        // A blank line fails this first extraction and is skipped, so indexing [0] only runs on a
        // non-empty id.
        if (!(fields >> c.access_key_id) || c.access_key_id[0] == '#') continue;
        std::string expires;
        if (!(fields >> c.secret)) {
            *error = path + ":" + std::to_string(line_no) + ": missing secret";
            return false;
        }
        // Token and expiry are optional; with no token the expiry stays empty too, leaving
        // expires_ms at 0.
        fields >> c.security_token >> expires;
        if (!expires.empty()) {
            auto v = ParseDecimal(expires);
            if (!v) {
                *error = path + ":" + std::to_string(line_no) + ": bad expiry time";
                return false;
            }
            c.expires_ms = *v;
        }
        // Entries from lines before a failing line stay in the store, because each one is stored
        // as soon as it parses.
        Put(c);
    }
    return true;
}

}  // namespace kestrun::testing
