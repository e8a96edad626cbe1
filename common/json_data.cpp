/*
 * Wraps a Boost property tree held by a shared Impl. Parsing reads into a fresh tree and swaps it
 * in only after success, so a failed parse leaves the old document. Child operations deep-copy
 * whole subtrees. getChild wraps a copied subtree in a new Impl through the private constructor.
 * JsonData declares no copy operations, so a copied JsonData shares its Impl, and a change made
 * through one copy shows in the other.
 */
#include "common/json_data.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sstream>

#include "common/kestrun_log_message.h"
#include "common/str_util.h"

namespace pt = boost::property_tree;

namespace {

// With separator '.', the key "a.b" reaches child b of child a; with '/', the same key names a
// single child called "a.b".
pt::ptree::path_type makePath(const std::string& key, char separator) {
    return pt::ptree::path_type(key, separator);
}

}  // namespace

class JsonData::Impl {
  public:
    explicit Impl(char separator) : separator(separator) {}

    // Only json_parser_error is caught; any other exception from parsing reaches the caller.
    bool fromString(const std::string& json) {
        try {
            setJson(json);
            return true;
        } catch (const pt::json_parser_error& e) {
            KLOG(WARNING) << "Failed to parse json due to:" << e.what();
            return false;
        }
    }

    void setJson(const std::string& json) {
        std::istringstream in(json);
        pt::ptree parsed;
        pt::read_json(in, parsed);
        // The swap happens only after read_json returns, so a throw leaves the old tree untouched.
        tree.swap(parsed);
    }

    StringPtr toString() const {
        try {
            std::ostringstream out;
            pt::write_json(out, tree, true);
            return std::make_shared<std::string>(out.str());
        } catch (const pt::json_parser_error& e) {
            KLOG(WARNING) << "Failed to translate into json due to:" << e.what();
            return StrUtil::EMPTY;
        }
    }

    pt::ptree tree;
    char separator;
};

JsonData::JsonData() : JsonData('.') {}

JsonData::JsonData(char separator) : impl(std::make_shared<Impl>(separator)) {}

JsonData::JsonData(std::shared_ptr<Impl> impl) : impl(std::move(impl)) {}

StringPtr JsonData::get(const StringPtr& key) const {
    // Null is kept for an unusable key; a path that reaches nothing gives an empty text instead.
    if (!key || key->empty()) {
        return nullptr;
    }
    auto node = impl->tree.get_child_optional(makePath(*key, impl->separator));
    if (!node) {
        return std::make_shared<std::string>();
    }
    return std::make_shared<std::string>(node->data());
}

int JsonData::get(const StringPtr& key, int defaultValue) const {
    if (!key || key->empty()) {
        return defaultValue;
    }
    auto node = impl->tree.get_child_optional(makePath(*key, impl->separator));
    int value = defaultValue;
    // Every failure returns defaultValue explicitly, whatever parseWholeNumber left in value.
    if (!node || !StrUtil::parseWholeNumber(node->data(), value)) {
        return defaultValue;
    }
    return value;
}

void JsonData::put(const std::string& key, const std::string& value) {
    // The path is always cut at '.', not at the document's separator: with separator '/',
    // put("a.b", v) stores a→b, which get("a/b") finds but get("a.b") does not.
    impl->tree.put(makePath(key, '.'), value);
}

void JsonData::putChild(const std::string& key, const JsonData& child) {
    // Copy first: `child` may be this document.
    pt::ptree copy = child.impl->tree;
    impl->tree.put_child(makePath(key, '.'), copy);
}

void JsonData::addChild(const std::string& key, const JsonData& child) {
    pt::ptree copy = child.impl->tree;
    // The copy is made before adding, as in putChild, so adding a document to itself inserts its
    // old content.
    impl->tree.add_child(makePath(key, '.'), copy);
}

void JsonData::pushBack(const JsonData& element) {
    pt::ptree copy = element.impl->tree;
    // The empty name marks an array element; write_json prints a node whose children all have
    // empty names as a JSON array.
    impl->tree.push_back(std::make_pair(std::string(), std::move(copy)));
}

std::shared_ptr<JsonData> JsonData::getChild(const StringPtr& key) const {
    const pt::ptree* node = &impl->tree;
    if (key && !key->empty()) {
        // A null or empty key skips this lookup and copies the whole root; other keys are always
        // cut at '.'.
        auto found = impl->tree.get_child_optional(makePath(*key, '.'));
        if (!found) {
            return nullptr;
        }
        node = &*found;
    }
    // The child gets '.' as separator, whatever the parent was created with.
    auto childImpl = std::make_shared<Impl>('.');
    childImpl->tree = *node;
    // The constructor taking an Impl is private, so make_shared cannot reach it and new is used.
    return std::shared_ptr<JsonData>(new JsonData(std::move(childImpl)));
}

bool JsonData::fromString(const std::string& json) { return impl->fromString(json); }

void JsonData::setJson(const std::string& json) { impl->setJson(json); }

bool JsonData::fromFile(const StringPtr& path) {
    if (!path || path->empty()) {
        return false;
    }
    try {
        pt::ptree parsed;
        pt::read_json(*path, parsed);
        // As in setJson, the tree is replaced only after the file parsed completely.
        impl->tree.swap(parsed);
        return true;
    } catch (const pt::json_parser_error& e) {
        KLOG(WARNING) << "Failed to parse json due to:" << e.what();
        return false;
    }
}

StringPtr JsonData::toString() const { return impl->toString(); }

// Unlike toString, nothing is caught here.
void JsonData::toStream(std::ostream& out) const { pt::write_json(out, impl->tree, true); }
