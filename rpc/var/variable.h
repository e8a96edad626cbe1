// Variable: a named value that can be exposed in the process-wide registry and listed by name.
// Names are unique in the registry; listing is in ascending byte order of the names.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace rpc::var {

enum DisplayFilter {
    DISPLAY_ON_HTML = 1,
    DISPLAY_ON_PLAIN_TEXT = 2,
    DISPLAY_ON_ALL = 3,
};

// Receives exposed variables one by one; returning false stops the listing.
class Dumper {
  public:
    virtual ~Dumper() = default;
    virtual bool dump(const std::string& name, std::string_view description) = 0;
};

struct DumpOptions {
    // String values are described in double quotes.
    bool quote_string = true;
    // The one-character wildcard; '*' matches any run of characters.
    char question_mark = '?';
    // Only variables shown on this display are listed.
    DisplayFilter display_filter = DISPLAY_ON_PLAIN_TEXT;
    // Patterns separated by ',' or ';'. A name is listed when it matches one white pattern (or the
    // white list is empty) and no black pattern.
    std::string white_wildcards;
    std::string black_wildcards;
};

class Variable {
  public:
    Variable() = default;
    virtual ~Variable();
    Variable(const Variable&) = delete;
    Variable& operator=(const Variable&) = delete;

    // Writes the current value as text.
    virtual void describe(std::ostream& os, bool quote_string) const = 0;
    std::string get_description() const;

    // Exposes the variable under `name`, withdrawing an earlier exposure of this variable first.
    // Returns 0, or -1 when the name is empty or held by another variable (then the variable
    // stays unexposed).
    int expose(std::string_view name, DisplayFilter filter = DISPLAY_ON_ALL);
    // Exposes under prefix + "_" + name (just name for an empty prefix).
    int expose_as(std::string_view prefix, std::string_view name,
                  DisplayFilter filter = DISPLAY_ON_ALL);
    // Withdraws the exposure; false when the variable was not exposed.
    bool hide();
    bool is_exposed() const { return !name_.empty(); }
    const std::string& name() const { return name_; }

    // Hands every matching exposed variable to the dumper, in name order. Returns the number
    // handed over, or -1 for a null dumper.
    static int dump_exposed(Dumper* dumper, const DumpOptions* options);
    static void list_exposed(std::vector<std::string>* names);
    static size_t count_exposed();
    // Describes one exposed variable; -1 when no variable has that name.
    static int describe_exposed(const std::string& name, std::ostream& os,
                                bool quote_string = false);

    // Wildcard match of one pattern ('*' any run, `question_mark` one character).
    static bool WildcardMatch(std::string_view pattern, std::string_view name, char question_mark);

  private:
    std::string name_;
};

}  // namespace rpc::var
