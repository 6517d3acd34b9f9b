#!/usr/bin/env node
// Whole-layer TL interop with the reference client (the npm package `telegram`).
//
//   node tl_interop.js generate <node_modules> <schema dir> <out.ndjson>
//     For every combinator of api.tl and mtproto.tl: instances with generated field values (every optional
//     field present in one, none in the other), written by the reference client. One JSON line each:
//     {"name", "variant", "hex", "value"}, or {"name", "skip"} when the reference client has no class for it.
//   node tl_interop.js check <node_modules> <schema dir> <in.ndjson>
//     Reads each {"name", "hex", "value"} line with the reference client's reader and compares what it read
//     with "value", and its own serialisation of it with "hex". Prints a summary; exits 1 on any mismatch.
//
// Values are JSON in the form the C++ test uses: {"_": name, field: value, ...} in schema order; int and
// double as numbers, long as a decimal string, int128/int256/bytes as hex, string as text, Bool as a boolean,
// a set `true` flag as true; absent optional fields and `#` fields are left out.
"use strict";

const fs = require("fs");
const path = require("path");

const [mode, modulesDir, schemaDir, file] = process.argv.slice(2);
if (!["generate", "check"].includes(mode) || !modulesDir || !schemaDir || !file) {
    console.error("usage: tl_interop.js generate|check <node_modules> <schema dir> <file>");
    process.exit(2);
}
const ref = (name) => require(path.join(modulesDir, name));
const { Api } = ref("telegram/tl");
const { BinaryReader } = ref("telegram/extensions");
const { readBigIntFromBuffer, toSignedLittleBuffer } = ref("telegram/Helpers");
const bigInt = ref("big-integer");

// ---- our schema files, read on their own terms -------------------------------------------------------

function parseSchema(text) {
    const out = [];
    let functions = false;
    for (let line of text.split("\n")) {
        const comment = line.indexOf("//");
        if (comment >= 0) line = line.slice(0, comment);
        line = line.trim();
        if (!line) continue;
        if (line === "---functions---") { functions = true; continue; }
        if (line === "---types---") { functions = false; continue; }
        const m = line.match(/^([\w.]+)(?:#([0-9a-f]+))?\s*(.*?)\s*=\s*([^;]+);$/);
        if (!m || m[1] === "vector") continue;
        const params = [];
        const generics = [];
        for (const token of m[3].split(/\s+/).filter(Boolean)) {
            if (token.startsWith("{")) { generics.push(token.slice(1, token.indexOf(":"))); continue; }
            const colon = token.indexOf(":");
            const name = token.slice(0, colon);
            let type = token.slice(colon + 1);
            let flag = null;
            const cond = type.match(/^(\w+)\.(\d+)\?(.+)$/);
            if (cond) { flag = { field: cond[1], bit: Number(cond[2]) }; type = cond[3]; }
            params.push({ name, type, flag });
        }
        out.push({ name: m[1], id: m[2] ? parseInt(m[2], 16) : null, functions, params, result: m[4].trim(), generics });
    }
    return out;
}

const combinators = [];
for (const f of ["api.tl", "mtproto.tl"]) combinators.push(...parseSchema(fs.readFileSync(path.join(schemaDir, f), "utf8")));
const byName = new Map(combinators.map((c) => [c.name, c]));
const byType = new Map();
for (const c of combinators) {
    if (c.functions) continue;
    if (!byType.has(c.result)) byType.set(c.result, []);
    byType.get(c.result).push(c);
}

// The reference client names classes in CamelCase under their namespace, and fields in camelCase.
const className = (name) => name.replace(/(?:^|_)([a-z])/g, (_, g) => g.toUpperCase()).replace(/_/g, "");
const fieldName = (name) => name.replace(/([-_][a-z])/g, (g) => g.toUpperCase().replace("-", "").replace("_", ""));
function refClass(name) {
    const dot = name.indexOf(".");
    if (dot < 0) return Api[className(name)];
    const ns = Api[name.slice(0, dot)];
    return ns && ns[className(name.slice(dot + 1))];
}
const ourName = new Map();
for (const c of combinators) {
    const cls = refClass(c.name);
    if (cls) ourName.set(cls.className, c.name);
}

const isFlagsType = (t) => t === "#";
const vectorOf = (t) => {
    const m = t.match(/^[Vv]ector<(.+)>$/);
    return m ? m[1] : null;
};
const bareOf = (t) => {
    if (t.startsWith("%")) return (byType.get(t.slice(1)) || [])[0];
    const last = t.split(".").pop();
    return /^[a-z]/.test(last) && byName.has(t) ? byName.get(t) : null;
};

// ---- generated values ----------------------------------------------------------------------------------

// How deep the cheapest constructor of each type nests its required objects: deep levels use it, so every
// instance is finite.
const height = new Map();
for (let round = 0; round < 40; round++) {
    for (const [type, ctors] of byType) {
        let best = Infinity;
        for (const c of ctors) {
            let h = 0;
            for (const p of c.params) {
                if (p.flag || isFlagsType(p.type) || vectorOf(p.type)) continue;
                if (byType.has(p.type)) h = Math.max(h, 1 + (height.has(p.type) ? height.get(p.type) : Infinity));
            }
            best = Math.min(best, h);
        }
        height.set(type, best);
    }
}
const cheapest = (type) => {
    let best = null;
    let bestH = Infinity;
    for (const c of byType.get(type)) {
        let h = 0;
        for (const p of c.params) {
            if (p.flag || isFlagsType(p.type) || vectorOf(p.type)) continue;
            if (byType.has(p.type)) h = Math.max(h, 1 + height.get(p.type));
        }
        if (h < bestH) { bestH = h; best = c; }
    }
    return best;
};
const simpleCall = combinators.find((c) => c.functions && c.params.length === 0 && c.generics.length === 0);

class Gen {
    constructor(seed, variant) { this.n = seed; this.variant = variant; }
    next() { return ++this.n; }
    bytesHex(len) {
        const b = Buffer.alloc(len);
        for (let i = 0; i < len; i++) b[i] = (this.n * 31 + i * 7) & 0xff;
        return b.toString("hex");
    }
    value(type, depth) {
        const k = this.next();
        switch (type) {
            case "int": return ((k * 2654435761) | 0);
            case "long": return BigInt.asIntN(64, BigInt(k) * 0x9e3779b97f4a7c15n).toString();
            case "double": return k + 0.25;
            case "int128": return this.bytesHex(16);
            case "int256": return this.bytesHex(32);
            case "string": return k % 5 === 0 ? "é".repeat(130) + k : "s" + k + "ü";
            case "bytes": return this.bytesHex(k % 5 === 0 ? 300 : k % 7);
            case "Bool": return k % 2 === 0;
        }
        const element = vectorOf(type);
        if (element !== null) {
            const count = depth === 0 ? 2 : depth === 1 ? 1 : 0;
            const out = [];
            for (let i = 0; i < count; i++) out.push(this.value(element, depth + 1));
            return out;
        }
        if (type.startsWith("!")) return { _: simpleCall.name };
        const bare = bareOf(type);
        if (bare) return this.object(bare, depth + 1);
        const ctors = byType.get(type);
        if (!ctors) throw new Error("no constructor for " + type);
        const c = depth >= 2 ? cheapest(type) : ctors[k % ctors.length];
        return this.object(c, depth + 1);
    }
    object(c, depth) {
        const out = { _: c.name };
        for (const p of c.params) {
            if (isFlagsType(p.type)) continue;
            if (p.flag) {
                const present = this.variant === "all" && depth < 2;
                if (!present) continue;
                out[p.name] = p.type === "true" ? true : this.value(p.type, depth);
                continue;
            }
            out[p.name] = this.value(p.type, depth);
            // Chat ids are positive; the reference client rewrites a negative one in a message's peers as
            // it resolves marked ids.
            if (p.name === "chat_id" && p.type === "long") out[p.name] = out[p.name].replace("-", "");
        }
        return out;
    }
}

// ---- our JSON <-> the reference client's objects --------------------------------------------------------

const wide = (hex) => readBigIntFromBuffer(Buffer.from(hex, "hex"), true, true);

function toRef(v, type) {
    switch (type) {
        case "int": case "double": case "Bool": case "string": return v;
        case "long": return bigInt(v);
        case "int128": case "int256": return wide(v);
        case "bytes": return Buffer.from(v, "hex");
        case "true": return v;
    }
    const element = vectorOf(type);
    if (element !== null) return v.map((x) => toRef(x, element));
    const c = byName.get(v._);
    const args = {};
    for (const p of c.params) {
        if (isFlagsType(p.type) || !(p.name in v)) continue;
        args[fieldName(p.name)] = toRef(v[p.name], p.type);
    }
    return new (refClass(c.name))(args);
}

function fromRef(x, type) {
    switch (type) {
        case "int": case "double": case "Bool": return x;
        case "long": return bigInt(x).toString();
        case "int128": return toSignedLittleBuffer(x, 16).toString("hex");
        case "int256": return toSignedLittleBuffer(x, 32).toString("hex");
        case "string": return Buffer.isBuffer(x) ? x.toString("utf8") : x;
        case "bytes": return Buffer.from(x).toString("hex");
    }
    const element = vectorOf(type);
    if (element !== null) return x.map((e) => fromRef(e, element));
    const name = ourName.get(x.className);
    const c = byName.get(name);
    if (!c) throw new Error("read an object of no known class: " + x.className);
    const out = { _: name };
    for (const p of c.params) {
        if (isFlagsType(p.type)) continue;
        const got = x[fieldName(p.name)];
        if (p.flag) {
            if (p.type === "true") { if (got) out[p.name] = true; continue; }
            if (got === null || got === undefined) continue;
        }
        out[p.name] = fromRef(got, p.type);
    }
    return out;
}

// Where two values first differ, as a path, or null.
function difference(a, b, at = "") {
    if (typeof a !== typeof b || a === null || b === null || typeof a !== "object")
        return a === b ? null : `${at}: ${JSON.stringify(a)} vs ${JSON.stringify(b)}`;
    for (const k of new Set([...Object.keys(a), ...Object.keys(b)])) {
        if (!(k in a) || !(k in b)) return `${at}.${k}: only on one side`;
        const d = difference(a[k], b[k], `${at}.${k}`);
        if (d) return d;
    }
    return null;
}

function same(a, b) {
    if (typeof a !== typeof b) return false;
    if (a === null || typeof a !== "object") return a === b;
    if (Array.isArray(a) !== Array.isArray(b)) return false;
    const ka = Object.keys(a);
    const kb = Object.keys(b);
    if (ka.length !== kb.length) return false;
    return ka.every((k) => k in b && same(a[k], b[k]));
}

// The reference client logs a warning when a key-exchange string is given as text (it types them as bytes);
// the bytes are the same either way.
function quietly(f) {
    const error = console.error;
    console.error = () => {};
    try {
        return f();
    } finally {
        console.error = error;
    }
}

// ---- modes ------------------------------------------------------------------------------------------------

if (mode === "generate") {
    const lines = [];
    combinators.forEach((c, index) => {
        const cls = refClass(c.name);
        if (!cls) { lines.push(JSON.stringify({ name: c.name, skip: "no class in the reference client" })); return; }
        if (c.id === null || cls.CONSTRUCTOR_ID !== c.id) {
            lines.push(JSON.stringify({ name: c.name, skip: `the reference client gives it id ${cls.CONSTRUCTOR_ID.toString(16)}` }));
            return;
        }
        for (const variant of ["all", "none"]) {
            const value = new Gen(index * 1000, variant).object(c, 0);
            const hex = quietly(() => toRef(value, c.name).getBytes().toString("hex"));
            lines.push(JSON.stringify({ name: c.name, variant, hex, value }));
        }
    });
    fs.writeFileSync(file, lines.join("\n") + "\n");
    console.log(`generated ${lines.length} lines`);
} else {
    let checked = 0;
    const bad = [];
    for (const line of fs.readFileSync(file, "utf8").split("\n")) {
        if (!line.trim()) continue;
        const { name, hex, value } = JSON.parse(line);
        checked++;
        try {
            const reader = new BinaryReader(Buffer.from(hex, "hex"));
            const obj = reader.tgReadObject();
            if (reader.tellPosition() !== hex.length / 2) throw new Error(`read ${reader.tellPosition()} of ${hex.length / 2} bytes`);
            const got = fromRef(obj, name);
            if (!same(got, value)) throw new Error("values differ at " + difference(got, value));
            const again = quietly(() => obj.getBytes().toString("hex"));
            if (again !== hex) throw new Error("written back as " + again);
        } catch (e) {
            bad.push(`${name}: ${e.message}`.slice(0, 2000));
        }
    }
    console.log(`checked ${checked}, mismatched ${bad.length}`);
    for (const b of bad.slice(0, 20)) console.log(b);
    process.exit(bad.length ? 1 : 0);
}
