/*
 * Holds one process-wide registry, a name-ordered map from name to variable and display filter,
 * guarded by a mutex. expose and hide add and remove the calling variable's entry; the static
 * functions read the map under the same lock and call describe on registered variables, so
 * describe runs with the registry locked. White and black pattern lists are split on ',' and ';'
 * and each name is tried against them with WildcardMatch.
 */
#include "rpc/var/variable.h"

#include <map>
#include <mutex>
#include <sstream>

namespace rpc::var {
namespace {

struct Entry {
    Variable* var;
    DisplayFilter filter;
};

struct Registry {
    std::mutex mu;
    // std::less<> lets lookups take other string types without building a key first.
    std::map<std::string, Entry, std::less<>> vars;
};

Registry& GetRegistry() {
    // Never destroyed: variables with static storage may hide themselves during exit.
    static Registry* r = new Registry();
    return *r;
}

std::vector<std::string_view> SplitPatterns(std::string_view list) {
    std::vector<std::string_view> out;
    size_t start = 0;
    // i runs up to size inclusive so the last pattern, which has no trailing separator, is also
    // cut. "a, b;;c" gives a, b and c: spaces are trimmed and empty pieces dropped.
    for (size_t i = 0; i <= list.size(); ++i) {
        if (i == list.size() || list[i] == ',' || list[i] == ';') {
            std::string_view p = list.substr(start, i - start);
            while (!p.empty() && p.front() == ' ') p.remove_prefix(1);
            while (!p.empty() && p.back() == ' ') p.remove_suffix(1);
            if (!p.empty()) out.push_back(p);
            start = i + 1;
        }
    }
    return out;
}

bool MatchesAny(const std::vector<std::string_view>& patterns, std::string_view name, char qm) {
    for (std::string_view p : patterns) {
        if (Variable::WildcardMatch(p, name, qm)) return true;
    }
    return false;
}

}  // namespace

// Derived destructors hide as well, since by the time this one runs the derived part that describe
// uses is already destroyed.
Variable::~Variable() { hide(); }

std::string Variable::get_description() const {
    std::ostringstream os;
    describe(os, false);
    return os.str();
}

int Variable::expose(std::string_view name, DisplayFilter filter) {
    // Dropped first, so on any failure below the variable ends unexposed, as the header promises.
    hide();
    if (name.empty()) return -1;
    Registry& r = GetRegistry();
    std::lock_guard<std::mutex> lock(r.mu);
    // emplace leaves an existing entry in place, so a taken name fails without disturbing its
    // holder.
    auto [it, inserted] = r.vars.emplace(std::string(name), Entry{this, filter});
    if (!inserted) return -1;
    // name_ is set only on success, which is what is_exposed and hide test.
    name_.assign(name);
    return 0;
}

int Variable::expose_as(std::string_view prefix, std::string_view name, DisplayFilter filter) {
    if (prefix.empty()) return expose(name, filter);
    std::string full(prefix);
    full += '_';
    full += name;
    return expose(full, filter);
}

bool Variable::hide() {
    if (name_.empty()) return false;
    Registry& r = GetRegistry();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.vars.find(name_);
    // Erased only while the entry still points at this variable.
    if (it != r.vars.end() && it->second.var == this) r.vars.erase(it);
    name_.clear();
    return true;
}

int Variable::dump_exposed(Dumper* dumper, const DumpOptions* options) {
    if (!dumper) return -1;
    // A null options pointer means default options.
    DumpOptions opts = options ? *options : DumpOptions();
    auto white = SplitPatterns(opts.white_wildcards);
    auto black = SplitPatterns(opts.black_wildcards);
    // Describe under the lock (a variable cannot go away meanwhile), hand over outside it (the
    // dumper may touch the registry).
    std::vector<std::pair<std::string, std::string>> picked;
    {
        Registry& r = GetRegistry();
        std::lock_guard<std::mutex> lock(r.mu);
        for (const auto& [name, entry] : r.vars) {
            // Bitwise test: an entry with DISPLAY_ON_ALL (3) passes either display, while
            // DISPLAY_ON_HTML (1) against DISPLAY_ON_PLAIN_TEXT (2) gives 0 and is skipped.
            if (!(entry.filter & opts.display_filter)) continue;
            // An empty white list lets every name through to the black list.
            if (!white.empty() && !MatchesAny(white, name, opts.question_mark)) continue;
            if (MatchesAny(black, name, opts.question_mark)) continue;
            std::ostringstream os;
            entry.var->describe(os, opts.quote_string);
            picked.emplace_back(name, os.str());
        }
    }
    int count = 0;
    for (const auto& [name, desc] : picked) {
        ++count;
        // The variable whose dump returned false is counted too.
        if (!dumper->dump(name, desc)) break;
    }
    return count;
}

void Variable::list_exposed(std::vector<std::string>* names) {
    names->clear();
    Registry& r = GetRegistry();
    std::lock_guard<std::mutex> lock(r.mu);
    for (const auto& [name, entry] : r.vars) names->push_back(name);
}

size_t Variable::count_exposed() {
    Registry& r = GetRegistry();
    std::lock_guard<std::mutex> lock(r.mu);
    return r.vars.size();
}

int Variable::describe_exposed(const std::string& name, std::ostream& os, bool quote_string) {
    Registry& r = GetRegistry();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.vars.find(name);
    if (it == r.vars.end()) return -1;
    it->second.var->describe(os, quote_string);
    return 0;
}

bool Variable::WildcardMatch(std::string_view pattern, std::string_view name, char question_mark) {
    // Iterative match with backtracking to the last '*'.
    size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
    while (n < name.size()) {
        // '*' in the pattern is always the wildcard, also where the name holds a '*' itself.
        if (p < pattern.size() && pattern[p] == '*') {
            // Remembers where the '*' stands and where in the name it started matching, for
            // backtracking.
            star = p++;
            mark = n;
        } else if (p < pattern.size() && (pattern[p] == question_mark || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (star != std::string_view::npos) {
            // The last '*' absorbs one more character and matching resumes after it. For "a*b" on
            // "axxbx", the 'b' is matched at index 3, then the trailing 'x' forces a retry from
            // index 4, which fails, so the match is false.
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace rpc::var
