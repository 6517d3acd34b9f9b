#!/usr/bin/python3
"""The TL schema of the API layer Debian's python3-telethon speaks, as a .tl text the codec parses.

    /usr/bin/python3 telethon_schema.py <our api.tl> <our mtproto.tl> <out.tl>

The package ships its generated classes, not its .tl files, so each combinator is read back from its class:
its id, its name, its type (the docstrings name it) and its fields in wire order (from the reader each class
has). A combinator our own schema has with the same id is copied from there as it is; every other line is
checked by its id, which TL derives from the line itself (CRC-32), so a line that came out wrong is never
written: the script fails and names it.
"""
import inspect
import re
import sys
import zlib

sys.path.insert(0, '/usr/lib/python3/dist-packages')
from telethon.tl import alltlobjects  # noqa: E402

LINE = re.compile(r'^([A-Za-z_][A-Za-z_0-9.]*)#([0-9a-f]+)\b')
NAMED = re.compile(r'^([a-z][A-Za-z_0-9.]*) [^=]*= ?[A-Z%]')  # a line whose id TL derives


def our_lines(*paths):
    lines = {}
    for path in paths:
        functions = False
        for raw in open(path):
            line = raw.strip()
            if line.startswith('---functions---'):
                functions = True
            elif line.startswith('---types---'):
                functions = False
            m = LINE.match(line) or NAMED.match(line)
            if m and not line.startswith('//'):
                cid = int(m.group(2), 16) if m.re is LINE else derived_id(line)
                lines[cid] = (line, functions)
    return lines


def derived_id(line):
    """The id TL derives: CRC-32 of the line without its id, its `true` flags, brackets and braces, with
    `bytes` read as `string`."""
    text = re.sub(r'#[0-9a-f]+', '', line.rstrip(';'), count=1)
    text = text.replace(':bytes ', ':string ').replace('?bytes ', '?string ')
    text = text.replace('<', ' ').replace('>', '').replace('{', '').replace('}', '')
    text = re.sub(r' \w+:flags\d*\.\d+\?true', '', text)
    return zlib.crc32(text.encode()) & 0xffffffff


def tl_name(cls, namespace):
    name = cls.__name__
    if name.endswith('Request'):
        name = name[:-len('Request')]
    name = name[0].lower() + name[1:]
    return f'{namespace}.{name}' if namespace else name


def boxed_names(annotation):
    """The boxed type a field's annotation names ('TypeInputPeer', List['TypeUser'], ...), without its
    namespace: the candidates are tried against the line's id."""
    m = re.search(r"\bType([A-Z][A-Za-z_0-9]*)", annotation)
    return m.group(1) if m else None


class Field:
    def __init__(self, name, kind, flag=None):
        self.name, self.kind, self.flag = name, kind, flag


READS = {
    'read_int()': 'int', 'read_long()': 'long', 'read_double()': 'double', 'tgread_string()': 'string',
    'tgread_bytes()': 'bytes', 'tgread_bool()': 'Bool', 'tgread_date()': 'int',
    'read_large_int(bits=128)': 'int128', 'read_large_int(bits=256)': 'int256', 'tgread_object()': '?',
}


def read_of(expr):
    for call, kind in READS.items():
        if expr.endswith('reader.' + call):
            return kind
    raise ValueError('unknown read ' + expr)


def fields_of(cls):
    """The fields in wire order, from the class's from_reader."""
    source = inspect.getsource(cls.from_reader).splitlines()
    fields, flag, i = [], None, 0
    while i < len(source):
        line = source[i].strip()
        i += 1
        m = re.match(r'^(flags\d*) = reader\.read_int\(\)$', line)
        if m:
            fields.append(Field(m.group(1), '#'))
            continue
        m = re.match(r'^_(\w+) = bool\((flags\d*) & (\d+)\)$', line)
        if m:
            fields.append(Field(m.group(1), 'true', (m.group(2), int(m.group(3)).bit_length() - 1)))
            continue
        m = re.match(r'^if (flags\d*) & (\d+):$', line)
        if m:
            flag = (m.group(1), int(m.group(2)).bit_length() - 1)
            continue
        if line == 'else:' or re.match(r'^_\w+ = None$', line):
            continue
        m = re.match(r'^reader\.read_int\(\)$', line)
        if m:  # a boxed vector: the element read follows
            nxt = source[i].strip()
            vm = re.match(r'^_(\w+) = \[\]$', nxt)
            loop = source[i + 1].strip()
            read = source[i + 2].strip()
            assert vm and loop.startswith('for _ in range(reader.read_int())'), cls
            element = read_of(read.split(' = ', 1)[1])
            fields.append(Field(vm.group(1), 'Vector<%s>' % element, flag))
            flag = None
            i += 4
            continue
        m = re.match(r'^_(\w+) = \[\]$', line)
        if m:  # a bare vector: no id before its count
            loop, read = source[i].strip(), source[i + 1].strip()
            assert loop.startswith('for _ in range(reader.read_int())'), cls
            fields.append(Field(m.group(1), 'vector<%s>' % read_of(read.split(' = ', 1)[1]), flag))
            flag = None
            i += 3
            continue
        m = re.match(r'^_(\w+) = (.+)$', line)
        if m:
            fields.append(Field(m.group(1), read_of(m.group(2)), flag))
            flag = None
            continue
        if line.startswith('return ') or line.startswith('@') or line.startswith('def '):
            continue
        if line:
            raise ValueError(f'{cls.__name__}: unread line {line!r}')
    return fields


def candidates(cls, fields, names_by_short, names_by_crc):
    """Every line the class may stand for, boxed fields tried in each namespace that has the type."""
    signature = inspect.signature(cls.__init__)
    doc = inspect.getdoc(cls.__init__) or ''
    m = re.search(r'(?:Constructor for|:returns) ([A-Za-z_0-9.<>]+):', doc)
    # A class without fields has no docstring of its own: its type is the one whose CRC-32 it names.
    result = m.group(1) if m else names_by_crc.get(cls.SUBCLASS_OF_ID)
    lines = ['']
    for f in fields:
        parameter = signature.parameters.get(f.name)
        annotation = str(parameter.annotation) if parameter else ''
        options = [f.kind]
        if '?' in f.kind:
            short = boxed_names(annotation)
            if not short:  # a generic query
                options = [f.kind.replace('?', 'Object')]
            else:
                options = [f.kind.replace('?', full) for full in names_by_short.get(short, [short])]
        prefix = f'{f.flag[0]}.{f.flag[1]}?' if f.flag else ''
        name = f.name.rstrip('_')
        lines = [f'{line} {name}:{prefix}{option}' for line in lines for option in options]
    return [(line, result) for line in lines]


def main():
    ours = our_lines(sys.argv[1], sys.argv[2])
    service = our_lines(sys.argv[2])
    mtproto_ids = set(service)
    mtproto_names = {(LINE.match(line) or NAMED.match(line)).group(1) for line, _ in service.values()}
    names_by_short = {}
    for cls in alltlobjects.tlobjects.values():
        doc = inspect.getdoc(cls.__init__) or ''
        m = re.search(r'Constructor for ([A-Za-z_0-9.]+):', doc)
        if m:
            full = m.group(1)
            names_by_short.setdefault(full.split('.')[-1], set()).add(full)
    names_by_short = {k: sorted(v) for k, v in names_by_short.items()}
    names = {n for v in names_by_short.values() for n in v}
    names |= {re.split(r'\s*=\s*', line.rstrip(';'))[-1] for line, _ in ours.values()}
    names |= {f'Vector<{n}>' for n in list(names) + ['int', 'long', 'string', 'bytes']}
    names_by_crc = {zlib.crc32(n.encode()) & 0xffffffff: n for n in names}
    types, functions, failed = [], [], []
    for cid, cls in sorted(alltlobjects.tlobjects.items(), key=lambda kv: kv[1].__module__ + kv[1].__name__):
        if cid in mtproto_ids:
            continue  # the service schema is the same in every layer
        if '.patched' in cls.__module__:  # it stands for the generated class it extends
            cls = next(c for c in cls.__mro__
                       if c.__module__.startswith('telethon.tl.types') and getattr(c, 'CONSTRUCTOR_ID', 0) == cid)
        is_function = cls.__module__.startswith('telethon.tl.functions')
        namespace = cls.__module__.rsplit('.', 1)[-1]
        namespace = '' if namespace in ('functions', 'types', '__init__') else namespace
        if tl_name(cls, namespace) in mtproto_names:
            continue  # ours is the service schema's version of it
        if cid in ours:
            line, _ = ours[cid]
        else:
            name = tl_name(cls, namespace)
            line = None
            for body, result in candidates(cls, fields_of(cls), names_by_short, names_by_crc):
                text = f'{name}#{cid:08x}{body} = {result};'
                if result and derived_id(text) == cid:
                    line = text
                    break
            if line is None:
                failed.append(f'{name}#{cid:08x}')
                continue
        (functions if is_function else types).append(line)
    if failed:
        sys.exit('no line reproduces the id of: ' + ', '.join(failed))
    with open(sys.argv[3], 'w') as out:
        out.write(f'// LAYER {alltlobjects.LAYER}: the API schema of python3-telethon, read back from its classes\n')
        out.write('boolFalse#bc799737 = Bool;\nboolTrue#997275b5 = Bool;\ntrue#3fedd339 = True;\n')
        out.write('vector#1cb5c415 {t:Type} # [ t ] = Vector t;\n')
        out.write('error#c4b9f9bb code:int text:string = Error;\nnull#56730bcc = Null;\n')
        skip = {'boolFalse', 'boolTrue', 'true', 'vector', 'error', 'null'}
        for line in types:
            if LINE.match(line).group(1) not in skip:
                out.write(line + '\n')
        out.write('---functions---\n')
        for line in functions:
            out.write(line + '\n')


if __name__ == '__main__':
    main()
