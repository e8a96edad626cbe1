/*
 * Implements the typed setters and checked getters of the primary-key and attribute value classes,
 * and the text forms used to print values, keys and key schemas. Each setter records the kind of
 * value it stores, and each As accessor throws LODOClientException unless that kind matches, so a
 * value is read back only as the kind last set. PrimaryKeyValue adds InfMin, InfMax and
 * auto-increment flags that block typed reads until a typed setter clears them. The ToStringImpl
 * specializations nest: a key prints each column through the key-value printer, and a column value
 * prints doubles through the double printer.
 */
#include "lodo/coreimpl/lodo_value.h"

#include <iterator>
#include <sstream>

#include "lodo/coreimpl/lodo_exception.h"
#include "lodo/coreimpl/lodo_helper.h"
#include "lodo/coreimpl/lodo_table_meta.h"

namespace torrimo::cellvane {

// Each typed setter clears the three marker flags, so a value that was InfMin, InfMax or the
// auto-increment placeholder becomes readable again through GetType and the As accessors.
void PrimaryKeyValue::SetValue(int64_t value) {
    mType = PKT_INTEGER;
    mIntValue = value;
    ClearFlags();
}

void PrimaryKeyValue::SetValue(const std::string& value) {
    mType = PKT_STRING;
    mStringValue = value;
    ClearFlags();
}

void PrimaryKeyValue::SetValue(const char* value) {
    if (value == nullptr) {
        throw LODOClientException("The string value is null.");
    }
    // The null check has to come first because building a std::string from a null pointer is
    // undefined; a non-null pointer is copied up to its first zero byte.
    SetValue(std::string(value));
}

void PrimaryKeyValue::SetValue(const Blob& value) {
    mType = PKT_BINARY;
    mBinaryValue = value;
    ClearFlags();
}

// The marker setters leave mType and the stored values untouched; the flag alone makes CheckTyped
// refuse typed reads.
void PrimaryKeyValue::SetValue(const InfMin&) {
    ClearFlags();
    mInfMin = true;
}

void PrimaryKeyValue::SetValue(const InfMax&) {
    ClearFlags();
    mInfMax = true;
}

void PrimaryKeyValue::SetValue(const AutoIncrement&) {
    ClearFlags();
    mAutoIncrement = true;
}

void PrimaryKeyValue::CheckTyped() const {
    if (mInfMin || mInfMax || mAutoIncrement) {
        throw LODOClientException("Primary key type is InfMin or InfMax or AutoIncrement.");
    }
}

PrimaryKeyType PrimaryKeyValue::GetType() const {
    CheckTyped();
    return mType;
}

int64_t PrimaryKeyValue::AsInteger() const {
    CheckTyped();
    if (mType != PKT_INTEGER) {
        throw LODOClientException("PrimaryKeyValue is not INTEGER type.");
    }
    return mIntValue;
}

const std::string& PrimaryKeyValue::AsString() const {
    CheckTyped();
    if (mType != PKT_STRING) {
        throw LODOClientException("PrimaryKeyValue is not STRING type.");
    }
    return mStringValue;
}

const Blob& PrimaryKeyValue::AsBinary() const {
    CheckTyped();
    if (mType != PKT_BINARY) {
        throw LODOClientException("PrimaryKeyValue is not BINARY type.");
    }
    return mBinaryValue;
}

const PrimaryKeyColumn& PrimaryKey::GetColumn(uint64_t index) const {
    if (index >= mColumns.size()) {
        throw LODOClientException("out of range of PrimaryKey");
    }
    // std::next walks the list node by node, so reaching position n costs n steps; the bounds
    // check above keeps it from walking past end().
    return *std::next(mColumns.begin(), static_cast<std::ptrdiff_t>(index));
}

PrimaryKeyColumn& PrimaryKey::GetColumn(uint64_t index) {
    if (index >= mColumns.size()) {
        throw LODOClientException("out of range of PrimaryKey");
    }
    return *std::next(mColumns.begin(), static_cast<std::ptrdiff_t>(index));
}

// Setting a new kind only switches mType; the field of the previous kind keeps its old content,
// but Check makes it unreachable.
void ColumnValue::SetValue(int64_t value) {
    mIsSet = true;
    mType = CT_INTEGER;
    mIntValue = value;
}

void ColumnValue::SetValue(bool value) {
    mIsSet = true;
    mType = CT_BOOLEAN;
    mBoolValue = value;
}

void ColumnValue::SetValue(double value) {
    mIsSet = true;
    mType = CT_DOUBLE;
    mDoubleValue = value;
}

void ColumnValue::SetValue(const std::string& value) {
    mIsSet = true;
    mType = CT_STRING;
    mStringValue = value;
}

void ColumnValue::SetValue(const char* value) {
    if (value == nullptr) {
        throw LODOClientException("The string value is null.");
    }
    SetValue(std::string(value));
}

void ColumnValue::SetValue(const Blob& value) {
    mIsSet = true;
    mType = CT_BINARY;
    mBinaryValue = value;
}

ColumnType ColumnValue::GetType() const {
    if (!mIsSet) {
        throw LODOClientException("Column value is not set.");
    }
    return static_cast<ColumnType>(mType);
}

// The unset test comes first, so an unset value always reports "Column value is not set." whatever
// type is asked for; the null value is set, so it fails with the type message instead.
void ColumnValue::Check(int32_t type, const char* message) const {
    if (!mIsSet) {
        throw LODOClientException("Column value is not set.");
    }
    if (mType != type) {
        throw LODOClientException(message);
    }
}

int64_t ColumnValue::AsInteger() const {
    Check(CT_INTEGER, "Column type is not CT_INTEGER.");
    return mIntValue;
}

const std::string& ColumnValue::AsString() const {
    Check(CT_STRING, "Column type is not CT_STRING.");
    return mStringValue;
}

const Blob& ColumnValue::AsBinary() const {
    Check(CT_BINARY, "Column type is not CT_BINARY.");
    return mBinaryValue;
}

bool ColumnValue::AsBoolean() const {
    Check(CT_BOOLEAN, "Column type is not CT_BOOLEAN.");
    return mBoolValue;
}

double ColumnValue::AsDouble() const {
    Check(CT_DOUBLE, "Column type is not CT_DOUBLE.");
    return mDoubleValue;
}

namespace impl {

namespace {

// Wraps text in double quotes and puts a backslash before each double quote inside it; every other
// character is copied unchanged, so a"b becomes "a\"b".
void EscapedString(std::string* out, const std::string& text) {
    out->push_back('"');
    for (char c : text) {
        if (c == '"') {
            out->push_back('\\');
        }
        out->push_back(c);
    }
    out->push_back('"');
}

void Hex(std::string* out, uint8_t byte) {
    static const char kDigits[] = "0123456789ABCDEF";
    // The high four bits pick the first digit and the low four the second, so 0x3C appends "3C".
    out->push_back(kDigits[byte >> 4]);
    out->push_back(kDigits[byte & 0xF]);
}

void BinaryForm(std::string* out, const Blob& blob) {
    out->append("b\"");
    for (char c : blob.GetValue()) {
        // The cast turns bytes at or above 0x80 into 128..255 before Hex splits them; bytes 0x01
        // and 0xAB give b"01AB".
        Hex(out, static_cast<uint8_t>(c));
    }
    out->push_back('"');
}

}  // namespace

void ToStringImpl<double>::operator()(std::string* out, double value) const {
    std::ostringstream os;
    // The stream uses its default precision of six significant digits, so 3.14159265 prints as
    // 3.14159.
    os << value;
    std::string text = os.str();
    // Whole numbers print without a decimal point, so 2.0 gives "2" and ".0" is added to make
    // "2.0"; 2.5 already has a point and stays as it is.
    if (text.find('.') == std::string::npos) {
        text += ".0";
    }
    out->append(text);
}

void ToStringImpl<PrimaryKeyValue>::operator()(std::string* out,
                                               const PrimaryKeyValue& value) const {
    // The infinity markers are tested before GetType because GetType throws for them; an
    // auto-increment placeholder has no such branch, so printing it throws from GetType.
    if (value.IsInfMin()) {
        out->append("-inf");
        return;
    }
    if (value.IsInfMax()) {
        out->append("+inf");
        return;
    }
    switch (value.GetType()) {
        case PKT_STRING:
            EscapedString(out, value.AsString());
            return;
        case PKT_INTEGER:
            out->append(std::to_string(value.AsInteger()));
            return;
        case PKT_BINARY:
            BinaryForm(out, value.AsBinary());
            return;
    }
    // Reached only when the stored type matches none of the three cases above.
    out->append("<unknown type " + std::to_string(static_cast<int32_t>(value.GetType())) + ">");
}

void ToStringImpl<ColumnValue>::operator()(std::string* out, const ColumnValue& value) const {
    // GetType throws for an unset value, so only set values reach the switch; the null value
    // prints as null.
    switch (static_cast<int32_t>(value.GetType())) {
        case CT_STRING:
            EscapedString(out, value.AsString());
            return;
        case CT_INTEGER:
            out->append(std::to_string(value.AsInteger()));
            return;
        case CT_BINARY:
            BinaryForm(out, value.AsBinary());
            return;
        case CT_BOOLEAN:
            out->append(value.AsBoolean() ? "true" : "false");
            return;
        case CT_DOUBLE:
            ToStringImpl<double>()(out, value.AsDouble());
            return;
        case kColumnTypeNull:
            out->append("null");
            return;
    }
    out->append("<unknown type " + std::to_string(static_cast<int32_t>(value.GetType())) + ">");
}

void ToStringImpl<PrimaryKey>::operator()(std::string* out, const PrimaryKey& key) const {
    out->push_back('{');
    // first suppresses the comma before the first column, so columns id=1 and name="a" print as
    // {"id":1,"name":"a"}, and an empty key prints as {}.
    bool first = true;
    for (const auto& column : key.GetPrimaryKeyColumns()) {
        if (!first) {
            out->push_back(',');
        }
        first = false;
        EscapedString(out, column.GetName());
        out->push_back(':');
        ToStringImpl<PrimaryKeyValue>()(out, column.GetValue());
    }
    out->push_back('}');
}

void ToStringImpl<PrimaryKeySchema>::operator()(std::string* out,
                                                const PrimaryKeySchema& schema) const {
    // The name is inserted between quotes as it stands, without the escaping EscapedString
    // applies.
    out->append("{\"name\":\"" + schema.GetName() + "\",\"type\":\"");
    // Only the three known key types append a type name; any other value leaves the type as an
    // empty string.
    switch (schema.GetType()) {
        case PKT_INTEGER:
        case PKT_STRING:
        case PKT_BINARY:
            out->append(LODOHelper::PrimaryKeyTypeToString(schema.GetType()));
            break;
    }
    out->push_back('"');
    if (schema.HasOption()) {
        out->append(",\"option\":\"");
        // An option other than AUTO_INCREMENT still writes the option field, with an empty string
        // as its value.
        if (schema.GetOption() == AUTO_INCREMENT) {
            out->append("auto-incr");
        }
        out->push_back('"');
    }
    out->push_back('}');
}

}  // namespace impl

}  // namespace torrimo::cellvane
