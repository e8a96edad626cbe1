/*
 * Builds the table of default error texts once, during static initialization, and looks codes up
 * in it. The table is read-only after it is built. errorMsgOf returns references into the table,
 * or to one static empty string. Those references stay valid for the rest of the program because
 * the map never changes.
 */
#include "common/error_msg.h"

#include <utility>

namespace {

// The list is not in numeric order (25010 to 25013 come before 25008). Order does not matter for
// lookups and matters only if a code appears twice.
std::unordered_map<int32_t, std::string> buildErrorMsg() {
    static const std::pair<int32_t, const char*> kEntries[] = {
        {22000, "Failed to allocate object"},
        {22001, "Lodo configuration error"},
        {22002, "VornelTable get error"},
        {23000, "Invalid Arguments"},
        {23001, "Internal Server Error"},
        {23002, "Server Logic Error"},
        {23006, "Has no permission"},
        {23007, "Flatbuffer argument empty or corrupted"},
        {23008, "Invalid path"},
        {23011, "No Available Slot"},
        {24000, "Node Download Error"},
        {24001, "Qor Download Error"},
        {24002, "Node not yet ready for service"},
        {24003, "Client is not yet registered to node"},
        {24004, "Node has issue to connect Server"},
        {24005, "Replica number is not sufficient under current local replica policy"},
        {24006, "Qor fail"},
        {24007, "Stream has already been closed"},
        {24008, "Stream has not been created or has been removed"},
        {24009, "Meet error when closing stream"},
        {24010, "Failed to flush to temp dir for async backend upload"},
        {25000, "File already exists, which is a file"},
        {25001, "File already exists, which is a directory"},
        {25002, "File Not Found"},
        {25003, "Server Backend Database Error"},
        {25004, "Build Path Error"},
        {25005, "Finalize Error"},
        {25006, "Unknown File Type"},
        {25007, "File does not Finalize Yet"},
        {25010, "Destination is Children of Source"},
        {25011, "Parent of Destination is File"},
        {25012, "Parent of Destination Not Found"},
        {25013, "Parent of Destination Exist as File"},
        {25008, "Delete is Not Allowed"},
        {25009, "Directory is not Empty"},
        {25018, "Node is not registered"},
        {25100, "attr internal error"},
        {25101, "attr not found"},
        {25102, "attr set error"},
        {25024, "tiered op is not allowed"},
        {25201, "qor op error"},
        {25202, "does not support this operation"},
        {25014, "src file not found"},
        {25015, "dst exist as file"},
        {25203, "Decompress error"},
        {25016, "Has no permission to the file (or directory)"},
        {25017, "Update Backend Error"},
        {25019, "Update Filter Error"},
        {26000, "update lodo error"},
        {26001, "lodo conditional update error"},
        {26002, "lodo batch is too large"},
        {25020, "get file id error"},
        {25206, "qor read timeout"},
        {28000, "operation not supported"},
    };
    std::unordered_map<int32_t, std::string> map;
    for (const auto& [code, text] : kEntries) {
        // emplace leaves an existing key untouched, so the later duplicate's text is dropped.
        map.emplace(code, text);  // a repeated code keeps its first text
    }
    return map;
}

}  // namespace

// This is dynamic initialization at namespace scope. A static object in another file that reads
// ErrorMsg during its own initialization may run first and see an empty map, because
// initialization order across files is unspecified.
const std::unordered_map<int32_t, std::string> ErrorMsg = buildErrorMsg();

// Returns a reference, so no string is copied. For example, 23004 has no entry in the table and
// gives the shared empty string, while 23000 gives "Invalid Arguments".
const std::string& errorMsgOf(int32_t code) {
    static const std::string kNone;
    // find, not operator[], because the map is const and a missing code must not insert anything.
    auto it = ErrorMsg.find(code);
    return it != ErrorMsg.end() ? it->second : kNone;
}
