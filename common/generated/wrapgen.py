#!/usr/bin/env python3
"""Generates the <Table>Proto wrapper classes from the message schema.

Input: the .fbs files of this folder and proto_annotations.txt (which string fields hold a
nested message or opaque bytes, which one-byte fields carry an enumeration).
Output (into --out):
  protos_fwd.h              forward declarations of every wrapper and table
  <table_snake>_proto.h     one light header per wrapper
  proto_wrappers_<n>.cpp    the wrapper code, a few translation units
  proto_conformance_*.inc   round-trip cases for every table (tests only)

Usage: wrapgen.py --schema-dir DIR --annotations FILE --out DIR [--units N]
"""

import argparse
import os
import re
import sys

SCALARS = {
    'bool': ('bool', 'uint8_t'),
    'byte': ('int8_t', 'int8_t'),
    'ubyte': ('uint8_t', 'uint8_t'),
    'short': ('int16_t', 'int16_t'),
    'ushort': ('uint16_t', 'uint16_t'),
    'int': ('int32_t', 'int32_t'),
    'uint': ('uint32_t', 'uint32_t'),
    'long': ('int64_t', 'int64_t'),
    'ulong': ('uint64_t', 'uint64_t'),
}

NS = 'kestrun::protocol::type'


class Field:
    def __init__(self, table, fid, name, ftype, default):
        self.table = table
        self.id = fid
        self.name = name
        self.ftype = ftype
        self.default = default
        self.kind = None  # scalar, string, bytes, nested, strvec, tabvec
        self.wire = None  # C++ type on the wire (scalar)
        self.holder = None  # C++ type the wrapper holds (scalar)
        self.enum = None
        self.target = None  # nested or element table name

    @property
    def vt(self):
        return 4 + 2 * self.id

    @property
    def cap(self):
        return self.name[0].upper() + self.name[1:]

    @property
    def member(self):
        return self.name + '_'


class Table:
    def __init__(self, name, group):
        self.name = name
        self.group = group
        self.fields = []

    @property
    def proto(self):
        return self.name + 'Proto'

    @property
    def header(self):
        return snake(self.name) + '_proto.h'

    @property
    def location(self):
        return 'generated/' + self.name[0].lower() + self.name[1:]


def snake(name):
    s = re.sub(r'([A-Z]+)([A-Z][a-z])', r'\1_\2', name)
    s = re.sub(r'([a-z0-9])([A-Z])', r'\1_\2', s)
    return s.lower()


def parse_schema(schema_dir):
    tables = []
    groups = []
    for fname in sorted(os.listdir(schema_dir)):
        if not fname.endswith('.fbs'):
            continue
        group = fname[:-4]
        groups.append(group)
        text = open(os.path.join(schema_dir, fname)).read()
        text = re.sub(r'//[^\n]*', '', text)
        for m in re.finditer(r'table\s+(\w+)\s*\{([^}]*)\}', text):
            t = Table(m.group(1), group)
            for fid, decl in enumerate(d.strip() for d in m.group(2).split(';') if d.strip()):
                fm = re.match(r'(\w+)\s*:\s*(\[?\w+\]?)\s*(?:=\s*(\S+))?$', decl)
                if not fm:
                    sys.exit('cannot parse field "%s" of %s' % (decl, t.name))
                t.fields.append(Field(t, fid, fm.group(1), fm.group(2), fm.group(3)))
            tables.append(t)
    return tables, groups


def parse_annotations(path):
    ann = {}
    for line in open(path):
        line = line.split('#', 1)[0].strip()
        if not line:
            continue
        parts = line.split()
        ann[parts[0]] = parts[1:]
    return ann


def resolve(tables, ann):
    by_name = {t.name: t for t in tables}
    used = set()
    for t in tables:
        for f in t.fields:
            key = '%s.%s' % (t.name, f.name)
            a = ann.get(key)
            if a:
                used.add(key)
            if f.ftype in SCALARS:
                f.kind = 'scalar'
                f.wire = SCALARS[f.ftype][0]
                f.holder = f.wire
                if a and a[0] == 'enum':
                    f.enum = a[1]
                    f.holder = a[1]
                elif a and a[0] == 'int32':
                    f.holder = 'int32_t'
                elif a and a[0] == 'unwritten':
                    f.unwritten = True
                elif a:
                    sys.exit('bad annotation for scalar ' + key)
                d = f.default or '0'
                if f.ftype == 'bool':
                    d = 'true' if d == 'true' else 'false'
                f.default = d
            elif f.ftype == 'string':
                if a and a[0] == 'nested':
                    f.kind = 'nested'
                    f.target = a[1]
                    if f.target not in by_name:
                        sys.exit('unknown nested table %s of %s' % (f.target, key))
                elif a and a[0] == 'bytes':
                    f.kind = 'bytes'
                elif a:
                    sys.exit('bad annotation for string ' + key)
                else:
                    f.kind = 'string'
            elif f.ftype == '[string]':
                f.kind = 'strvec'
            elif f.ftype.startswith('['):
                f.kind = 'tabvec'
                f.target = f.ftype[1:-1]
                if f.target not in by_name:
                    sys.exit('unknown element table of ' + key)
            else:
                sys.exit('unsupported type %s of %s' % (f.ftype, key))
    unused = set(ann) - used
    if unused:
        sys.exit('annotations name no field: ' + ', '.join(sorted(unused)))
    headers = {}
    for t in tables:
        if t.header in headers:
            sys.exit('header name clash: %s and %s' % (t.name, headers[t.header]))
        headers[t.header] = t.name


# ----------------------------------------------------------------------------------------------
# Headers


def default_expr(f):
    if f.wire == 'bool':
        return f.default
    return 'static_cast<%s>(%s)' % (f.holder, f.default)


def gen_fwd(tables):
    out = ['// Generated by wrapgen.py from the message schema. Do not edit.',
           '#pragma once', '', '#include <memory>', '', 'namespace %s {' % NS, '']
    for t in tables:
        out.append('struct %s;' % t.name)
        out.append('class %s;' % t.proto)
        out.append('using %sPtr = std::shared_ptr<%s>;' % (t.proto, t.proto))
    out += ['', '}  // namespace %s' % NS, '']
    return '\n'.join(out)


def gen_header(t):
    uses_enum = any(f.enum for f in t.fields)
    out = ['// Generated by wrapgen.py from the message schema. Do not edit.',
           '#pragma once', '', '#include <cstdint>', '#include <memory>', '#include <string>',
           '#include <vector>', '', '#include "common/generated/protos_fwd.h"']
    if uses_enum:
        out.append('#include "common/generated/message_enums.h"')
    out += ['', 'namespace flatbuffers {', 'class FlatBufferBuilder;',
            'template <typename T>', 'struct Offset;', '}  // namespace flatbuffers', '',
            'namespace %s {' % NS, '',
            'class %s {' % t.proto, ' public:',
            '    using StringPtr = std::shared_ptr<std::string>;',
            '    using StringListPtr = std::shared_ptr<std::vector<StringPtr>>;', '',
            '    %s() = default;' % t.proto, '',
            '    // Adopts and verifies a received buffer; false (and a warning) when it fails.',
            '    bool decode(const StringPtr& buf);',
            '    static %sPtr fromData(const StringPtr& buf);' % t.proto,
            '    // The finished buffer of the content, rebuilt only after a change.',
            '    const StringPtr& encode();',
            '    flatbuffers::Offset<%s> toOffset(flatbuffers::FlatBufferBuilder& builder);' % t.name,
            '    // A wrapper of one list element: shares the enclosing buffer and starts dirty.',
            '    static %sPtr makeElement(const StringPtr& data, const %s* table);' % (
                t.proto, t.name),
            '']
    for f in t.fields:
        if f.kind == 'scalar':
            out.append('    %s get%s();' % (f.holder, f.cap))
            out.append('    void set%s(%s value);' % (f.cap, f.holder))
        elif f.kind == 'string':
            out.append('    const StringPtr& get%s();' % f.cap)
            out.append('    void set%s(const StringPtr& value);' % f.cap)
        elif f.kind == 'bytes':
            out.append('    const StringPtr& get%sData();' % f.cap)
            out.append('    void set%sData(const StringPtr& value);' % f.cap)
            out.append('    const StringPtr& get%s() { return get%sData(); }' % (f.cap, f.cap))
            out.append('    void set%s(const StringPtr& value) { set%sData(value); }' % (
                f.cap, f.cap))
        elif f.kind == 'nested':
            out.append('    const StringPtr& get%sData();' % f.cap)
            out.append('    %sProtoPtr get%s();' % (f.target, f.cap))
            out.append('    void set%sData(const StringPtr& value);' % f.cap)
        elif f.kind == 'strvec':
            out.append('    const StringListPtr& get%s();' % f.cap)
            out.append('    void set%s(const StringListPtr& value);' % f.cap)
        elif f.kind == 'tabvec':
            lt = 'std::shared_ptr<std::vector<%sProtoPtr>>' % f.target
            out.append('    const %s& get%s();' % (lt, f.cap))
            out.append('    void set%s(const %s& value);' % (f.cap, lt))
    out += ['', ' private:',
            '    StringPtr data_;',
            '    const %s* root_ = nullptr;' % t.name,
            '    bool dirty_ = true;']
    for f in t.fields:
        if f.kind == 'scalar':
            out.append('    %s %s = %s;' % (f.holder, f.member, default_expr(f)))
        elif f.kind in ('string', 'bytes'):
            out.append('    StringPtr %s;' % f.member)
        elif f.kind == 'nested':
            out.append('    StringPtr %s;' % f.member)
            out.append('    %sProtoPtr %sProto_;' % (f.target, f.name))
        elif f.kind == 'strvec':
            out.append('    StringListPtr %s;' % f.member)
        elif f.kind == 'tabvec':
            out.append('    std::shared_ptr<std::vector<%sProtoPtr>> %s;' % (f.target, f.member))
    out += ['};', '', '}  // namespace %s' % NS, '']
    return '\n'.join(out)


# ----------------------------------------------------------------------------------------------
# Wrapper code


def gen_impl(t):
    P = t.proto
    T = t.name
    o = []
    w = o.append
    w('// ---- %s' % P)
    w('')
    w('namespace {')
    w('bool verify%s(flatbuffers::Verifier& verifier) {' % T)
    w('    return verifier.VerifyBuffer<%s>(nullptr);' % T)
    w('}')
    w('}  // namespace')
    w('')
    w('bool %s::decode(const StringPtr& buf) {' % P)
    w('    if (!buf || buf->empty()) return false;')
    w('    if (!detail::verifyMessage(*buf, &verify%s)) {' % T)
    w('        detail::logDecodeFailure("%s", __LINE__, "%s");' % (t.location, T))
    w('        return false;')
    w('    }')
    w('    data_ = buf;')
    w('    root_ = flatbuffers::GetRoot<%s>(data_->data());' % T)
    w('    dirty_ = false;')
    w('    return true;')
    w('}')
    w('')
    w('%sPtr %s::fromData(const StringPtr& buf) {' % (P, P))
    w('    if (!buf) return nullptr;')
    w('    auto proto = std::make_shared<%s>();' % P)
    w('    if (!proto->decode(buf)) return nullptr;')
    w('    return proto;')
    w('}')
    w('')
    w('%sPtr %s::makeElement(const StringPtr& data, const %s* table) {' % (P, P, T))
    w('    auto proto = std::make_shared<%s>();' % P)
    w('    proto->data_ = data;')
    w('    proto->root_ = table;')
    w('    return proto;')
    w('}')
    w('')
    w('const %s::StringPtr& %s::encode() {' % (P, P))
    w('    if (dirty_) {')
    w('        flatbuffers::FlatBufferBuilder builder(1024);')
    w('        builder.Finish(toOffset(builder));')
    w('        data_ = ToBytesString(builder);')
    w('        root_ = flatbuffers::GetRoot<%s>(data_->data());' % T)
    w('        dirty_ = false;')
    w('    }')
    w('    return data_;')
    w('}')
    w('')
    # toOffset: non-scalars first, then the table, both in descending id order.
    w('flatbuffers::Offset<%s> %s::toOffset(flatbuffers::FlatBufferBuilder& builder) {' % (T, P))
    desc = sorted(t.fields, key=lambda f: -f.id)
    for f in desc:
        if f.kind in ('string', 'bytes', 'nested'):
            getter = 'get%sData' % f.cap if f.kind != 'string' else 'get%s' % f.cap
            w('    const auto off%d = detail::createString(builder, %s());' % (f.id, getter))
        elif f.kind == 'strvec':
            w('    const auto off%d = detail::createStringVector(builder, get%s());' % (
                f.id, f.cap))
        elif f.kind == 'tabvec':
            w('    const auto off%d = detail::createTableVector<%sProto, %s>(builder, get%s());' % (
                f.id, f.target, f.target, f.cap))
    w('    const auto start = builder.StartTable();')
    for f in desc:
        if f.kind == 'scalar' and getattr(f, 'unwritten', False):
            w('    if (get%s() != %s) {' % (f.cap, f.default))
            w('        builder.AddElement<%s>(%d, static_cast<%s>(get%s()));'
              % (SCALARS[f.ftype][1], f.vt, SCALARS[f.ftype][1], f.cap))
            w('    }')
        elif f.kind == 'scalar':
            w('    builder.AddElement<%s>(%d, static_cast<%s>(get%s()));'
              % (SCALARS[f.ftype][1], f.vt, SCALARS[f.ftype][1], f.cap))
        else:
            w('    builder.AddOffset(%d, off%d);' % (f.vt, f.id))
    w('    return flatbuffers::Offset<%s>(builder.EndTable(start));' % T)
    w('}')
    w('')
    for f in t.fields:
        if f.kind == 'scalar':
            wt = SCALARS[f.ftype][1]
            d = default_expr(f)
            w('%s %s::get%s() {' % (f.holder, P, f.cap))
            w('    if (%s == %s && root_) {' % (f.member, d))
            if f.wire == 'bool':
                w('        %s = detail::readScalar<uint8_t>(root_, %d, %s) != 0;' % (
                    f.member, f.vt, '1' if f.default == 'true' else '0'))
            else:
                w('        %s = static_cast<%s>(detail::readScalar<%s>(root_, %d, %s));' % (
                    f.member, f.holder, wt, f.vt, '%s' % ('static_cast<%s>(%s)' % (wt, d))))
            w('    }')
            w('    return %s;' % f.member)
            w('}')
            w('')
            w('void %s::set%s(%s value) {' % (P, f.cap, f.holder))
            w('    %s = value;' % f.member)
            w('    const auto wire = static_cast<%s>(value);' % wt)
            w('    if (root_ && (detail::writeScalarInPlace(root_, %d, &wire, sizeof(wire)) ||'
              % f.vt)
            w('                  value == %s)) {' % d)
            w('        return;')
            w('    }')
            w('    dirty_ = true;')
            w('}')
            w('')
        elif f.kind in ('string', 'bytes'):
            n = 'get%s' % f.cap if f.kind == 'string' else 'get%sData' % f.cap
            s = 'set%s' % f.cap if f.kind == 'string' else 'set%sData' % f.cap
            w('const %s::StringPtr& %s::%s() {' % (P, P, n))
            w('    if (!%s && root_) %s = detail::readString(root_, %d);' % (
                f.member, f.member, f.vt))
            w('    return %s;' % f.member)
            w('}')
            w('')
            w('void %s::%s(const StringPtr& value) {' % (P, s))
            w('    %s = value;' % f.member)
            w('    dirty_ = true;')
            w('}')
            w('')
        elif f.kind == 'nested':
            w('const %s::StringPtr& %s::get%sData() {' % (P, P, f.cap))
            w('    if (!%s && root_) {' % f.member)
            w('        %s = detail::readString(root_, %d);' % (f.member, f.vt))
            w('        %sProto_.reset();' % f.name)
            w('    }')
            w('    return %s;' % f.member)
            w('}')
            w('')
            w('%sProtoPtr %s::get%s() {' % (f.target, P, f.cap))
            w('    if (!%sProto_) %sProto_ = %sProto::fromData(get%sData());' % (
                f.name, f.name, f.target, f.cap))
            w('    return %sProto_;' % f.name)
            w('}')
            w('')
            w('void %s::set%sData(const StringPtr& value) {' % (P, f.cap))
            w('    %s = value;' % f.member)
            w('    %sProto_.reset();' % f.name)
            w('    dirty_ = true;')
            w('}')
            w('')
        elif f.kind == 'strvec':
            w('const %s::StringListPtr& %s::get%s() {' % (P, P, f.cap))
            w('    if (!%s && root_) %s = detail::readStringVector(root_, %d);' % (
                f.member, f.member, f.vt))
            w('    return %s;' % f.member)
            w('}')
            w('')
            w('void %s::set%s(const StringListPtr& value) {' % (P, f.cap))
            w('    %s = value;' % f.member)
            w('    dirty_ = true;')
            w('}')
            w('')
        elif f.kind == 'tabvec':
            lt = 'std::shared_ptr<std::vector<%sProtoPtr>>' % f.target
            w('const %s& %s::get%s() {' % (lt, P, f.cap))
            w('    if (!%s && root_) {' % f.member)
            w('        %s = detail::readTableVector<%sProto, %s>(data_, root_, %d);' % (
                f.member, f.target, f.target, f.vt))
            w('    }')
            w('    return %s;' % f.member)
            w('}')
            w('')
            w('void %s::set%s(const %s& value) {' % (P, f.cap, lt))
            w('    %s = value;' % f.member)
            w('    dirty_ = true;')
            w('}')
            w('')
    return '\n'.join(o)


def gen_unit(unit_tables, by_name):
    groups = sorted({t.group for t in unit_tables})
    headers = set(t.header for t in unit_tables)
    for t in unit_tables:
        for f in t.fields:
            if f.target:
                headers.add(by_name[f.target].header)
    out = ['// Generated by wrapgen.py from the message schema. Do not edit.', '']
    for h in sorted(headers):
        out.append('#include "common/generated/%s"' % h)
    out.append('')
    for g in groups:
        out.append('#include "common/generated/%s_generated.h"' % g)
    out += ['#include "common/generated/message_support.h"',
            '#include "common/generated/message_support_impl.h"', '',
            'namespace %s {' % NS, '']
    for t in unit_tables:
        out.append(gen_impl(t))
    out += ['}  // namespace %s' % NS, '']
    return '\n'.join(out)


# ----------------------------------------------------------------------------------------------
# Conformance cases: fill every field with a distinct non-default value, round-trip, compare.


def gen_cases(tables):
    o = ['// Generated by wrapgen.py from the message schema. Do not edit.',
         '// Included by the conformance test, which provides the helpers used here.', '']
    for t in tables:
        o.append('void fill%s(%s& p, int salt, int depth);' % (t.name, t.proto))
        o.append('void expect%s(%s& p, int salt, int depth);' % (t.name, t.proto))
    o.append('')
    for t in tables:
        P = t.proto
        o.append('void fill%s(%s& p, int salt, int depth) {' % (t.name, P))
        o.append('    (void)salt;')
        o.append('    (void)depth;')
        for f in t.fields:
            tag = '"%s.%s"' % (t.name, f.name)
            if f.kind == 'scalar':
                o.append('    p.set%s(scalarValue<%s>(%s, %d, salt));' % (
                    f.cap, f.holder, default_expr(f), f.id))
            elif f.kind == 'string':
                o.append('    p.set%s(textValue(%s, salt));' % (f.cap, tag))
            elif f.kind == 'bytes':
                o.append('    p.set%sData(textValue(%s, salt));' % (f.cap, tag))
            elif f.kind == 'nested':
                o.append('    if (depth < kMaxDepth) {')
                o.append('        %sProto inner;' % f.target)
                o.append('        fill%s(inner, salt + %d, depth + 1);' % (f.target, f.id + 1))
                o.append('        p.set%sData(std::make_shared<std::string>(*inner.encode()));'
                         % f.cap)
                o.append('    } else {')
                o.append('        p.set%sData(textValue(%s, salt));' % (f.cap, tag))
                o.append('    }')
            elif f.kind == 'strvec':
                o.append('    p.set%s(textList(%s, salt));' % (f.cap, tag))
            elif f.kind == 'tabvec':
                o.append('    auto list%d = std::make_shared<std::vector<%sProtoPtr>>();' % (
                    f.id, f.target))
                o.append('    if (depth < kMaxDepth) {')
                o.append('        for (int i = 0; i < 2; ++i) {')
                o.append('            auto e = std::make_shared<%sProto>();' % f.target)
                o.append('            fill%s(*e, salt + 10 * (i + 1), depth + 1);' % f.target)
                o.append('            list%d->push_back(e);' % f.id)
                o.append('        }')
                o.append('    }')
                o.append('    p.set%s(list%d);' % (f.cap, f.id))
        o.append('}')
        o.append('')
        o.append('void expect%s(%s& p, int salt, int depth) {' % (t.name, P))
        o.append('    (void)salt;')
        o.append('    (void)depth;')
        for f in t.fields:
            tag = '"%s.%s"' % (t.name, f.name)
            if f.kind == 'scalar':
                o.append('    EXPECT_EQ(p.get%s(), (scalarValue<%s>(%s, %d, salt))) << %s;' % (
                    f.cap, f.holder, default_expr(f), f.id, tag))
            elif f.kind == 'string':
                o.append('    expectText(p.get%s(), textValue(%s, salt), %s);' % (f.cap, tag, tag))
            elif f.kind == 'bytes':
                o.append('    expectText(p.get%sData(), textValue(%s, salt), %s);' % (
                    f.cap, tag, tag))
            elif f.kind == 'nested':
                o.append('    if (depth < kMaxDepth) {')
                o.append('        %sProtoPtr inner = p.get%s();' % (f.target, f.cap))
                o.append('        ASSERT_TRUE(inner != nullptr) << %s;' % tag)
                o.append('        expect%s(*inner, salt + %d, depth + 1);' % (f.target, f.id + 1))
                o.append('    } else {')
                o.append('        expectText(p.get%sData(), textValue(%s, salt), %s);' % (
                    f.cap, tag, tag))
                o.append('    }')
            elif f.kind == 'strvec':
                o.append('    expectTextList(p.get%s(), textList(%s, salt), %s);' % (
                    f.cap, tag, tag))
            elif f.kind == 'tabvec':
                o.append('    {')
                o.append('        const auto& list = p.get%s();' % f.cap)
                o.append('        ASSERT_TRUE(list != nullptr) << %s;' % tag)
                o.append('        ASSERT_EQ(list->size(), depth < kMaxDepth ? 2u : 0u) << %s;'
                         % tag)
                o.append('        for (size_t i = 0; i < list->size(); ++i) {')
                o.append('            expect%s(*(*list)[i], salt + 10 * static_cast<int>(i + 1), '
                         'depth + 1);' % f.target)
                o.append('        }')
                o.append('    }')
        o.append('}')
        o.append('')
        o.append('void expectAbsent%s(%s& p) {' % (t.name, P))
        for f in t.fields:
            tag = '"%s.%s"' % (t.name, f.name)
            if f.kind == 'scalar':
                o.append('    EXPECT_EQ(p.get%s(), %s) << %s;' % (f.cap, default_expr(f), tag))
            elif f.kind in ('string', 'strvec', 'tabvec'):
                o.append('    EXPECT_EQ(p.get%s(), nullptr) << %s;' % (f.cap, tag))
            elif f.kind == 'bytes':
                o.append('    EXPECT_EQ(p.get%sData(), nullptr) << %s;' % (f.cap, tag))
            elif f.kind == 'nested':
                o.append('    EXPECT_EQ(p.get%sData(), nullptr) << %s;' % (f.cap, tag))
                o.append('    EXPECT_EQ(p.get%s(), nullptr) << %s;' % (f.cap, tag))
        o.append('}')
        o.append('')
    o.append('const ConformanceCase kConformanceCases[] = {')
    for t in tables:
        # A new wrapper writes every scalar but the unwritten ones, and nothing else.
        def written(f):
            return f.kind == 'scalar' and not getattr(f, 'unwritten', False)
        scal = ', '.join('{%d, %s}' % (f.vt, scalar_size(f)) for f in t.fields if written(f))
        nonscal = ', '.join('%d' % f.vt for f in t.fields if not written(f))
        o.append('    {"%s", "%s", &runCase<%s, &fill%s, &expect%s, &expectAbsent%s>, {%s}, {%s}},'
                 % (t.group, t.name, t.proto, t.name, t.name, t.name, scal, nonscal))
    o.append('};')
    o.append('')
    return '\n'.join(o)


def scalar_size(f):
    return {'bool': 1, 'int8_t': 1, 'uint8_t': 1, 'int16_t': 2, 'uint16_t': 2, 'int32_t': 4,
            'uint32_t': 4, 'int64_t': 8, 'uint64_t': 8}[f.wire]


def write_if_changed(path, text):
    if os.path.exists(path) and open(path).read() == text:
        return
    with open(path, 'w') as fh:
        fh.write(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--schema-dir', required=True)
    ap.add_argument('--annotations', required=True)
    ap.add_argument('--out', required=True)
    ap.add_argument('--units', type=int, default=6)
    ap.add_argument('--list-units', action='store_true',
                    help='only print the names of the translation units')
    args = ap.parse_args()
    units = ['proto_wrappers_%d.cpp' % i for i in range(args.units)]
    if args.list_units:
        print(';'.join(units))
        return
    tables, groups = parse_schema(args.schema_dir)
    resolve(tables, parse_annotations(args.annotations))
    by_name = {t.name: t for t in tables}
    os.makedirs(args.out, exist_ok=True)
    write_if_changed(os.path.join(args.out, 'protos_fwd.h'), gen_fwd(tables))
    for t in tables:
        write_if_changed(os.path.join(args.out, t.header), gen_header(t))
    # Whole schema files per unit, balanced by table count.
    per_group = {g: [t for t in tables if t.group == g] for g in groups}
    buckets = [[] for _ in units]
    for g in sorted(groups, key=lambda g: -len(per_group[g])):
        min(buckets, key=lambda b: sum(len(per_group[x]) for x in b)).append(g)
    for name, bucket in zip(units, buckets):
        unit_tables = [t for g in sorted(bucket) for t in per_group[g]]
        write_if_changed(os.path.join(args.out, name), gen_unit(unit_tables, by_name))
    write_if_changed(os.path.join(args.out, 'proto_conformance_cases.inc'), gen_cases(tables))
    includes = ['// Generated by wrapgen.py from the message schema. Do not edit.']
    includes += ['#include "common/generated/%s"' % t.header for t in tables]
    write_if_changed(os.path.join(args.out, 'proto_conformance_includes.inc'),
                     '\n'.join(includes) + '\n')


if __name__ == '__main__':
    main()
