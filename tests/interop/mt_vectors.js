#!/usr/bin/env node
// The layer-independent MTProto computations of the reference client (the npm package `telegram`) on fixed
// inputs, for the C++ tests to compare with.
//
//   node mt_vectors.js <node_modules> <in.json>
//
// Input and output are JSON objects whose byte strings are hex and whose 64-bit numbers are decimal text;
// each section of the input gives one section of the output (see tests/integration/mt_interop). The random
// source of the reference client is replaced where a section names the bytes it must draw.
"use strict";

const fs = require("fs");
const path = require("path");

const [modulesDir, inputFile] = process.argv.slice(2);
if (!modulesDir || !inputFile) {
    console.error("usage: mt_vectors.js <node_modules> <in.json>");
    process.exit(2);
}
const ref = (name) => require(path.join(modulesDir, name));
const Helpers = ref("telegram/Helpers");
const { Api } = ref("telegram/tl");
const { IGE } = ref("telegram/crypto/IGE");
const { CTR } = ref("telegram/crypto/CTR");
const { AuthKey } = ref("telegram/crypto/AuthKey");
const { MTProtoState } = ref("telegram/network/MTProtoState");
const { BinaryReader } = ref("telegram/extensions");
const { AbridgedPacketCodec } = ref("telegram/network/connection/TCPAbridged");
const { FullPacketCodec } = ref("telegram/network/connection/TCPFull");
const { ConnectionTCPObfuscated } = ref("telegram/network/connection/TCPObfuscated");
const RSA = ref("telegram/crypto/RSA");
const Password = ref("telegram/Password");
const { doAuthentication } = ref("telegram/network/Authenticator");
const bigInt = ref("big-integer");

const hex = (b) => Buffer.from(b).toString("hex");
const bytes = (h) => Buffer.from(h, "hex");
const input = JSON.parse(fs.readFileSync(inputFile, "utf8"));
const signed64 = (n) => BigInt.asIntN(64, BigInt(bigInt(n).toString())).toString();
const quiet = { debug() {}, info() {}, warn() {}, error() {}, canSend() { return false; } };

// The reference draws its random bytes through Helpers.generateRandomBytes; a queue of planned draws
// replaces the next calls, after which the real source is used again.
const realRandom = Helpers.generateRandomBytes;
let planned = [];
Helpers.generateRandomBytes = (count) => {
    if (planned.length) {
        const next = planned.shift();
        return Buffer.from(next.subarray(0, count));
    }
    return realRandom(count);
};

async function main() {
    const out = {};
    if (input.ige) {
        out.ige = input.ige.map(({ key, iv, plain }) => {
            const cipher = new IGE(bytes(key), bytes(iv)).encryptIge(bytes(plain));
            const back = new IGE(bytes(key), bytes(iv)).decryptIge(cipher);
            return { cipher: hex(cipher), plain: hex(back) };
        });
    }
    if (input.ctr) {
        out.ctr = input.ctr.map(({ key, iv, data }) => hex(new CTR(bytes(key), bytes(iv)).encrypt(bytes(data))));
    }
    if (input.auth_key) {
        const key = new AuthKey();
        await key.setKey(bytes(input.auth_key.key));
        const newNonce = Helpers.readBigIntFromBuffer(bytes(input.auth_key.new_nonce), true, true);
        const serverNonce = Helpers.readBigIntFromBuffer(bytes(input.auth_key.server_nonce), true, true);
        const hashes = [];
        for (const n of [1, 2, 3]) {
            hashes.push(hex(Helpers.toSignedLittleBuffer(await key.calcNewNonceHash(newNonce, n), 16)));
        }
        const { key: tmpKey, iv: tmpIv } = await Helpers.generateKeyDataFromNonce(serverNonce, newNonce);
        const state = new MTProtoState(key, quiet);
        const msgKey = bytes(input.auth_key.msg_key);
        const client = await state._calcKey(key.getKey(), msgKey, true);
        const server = await state._calcKey(key.getKey(), msgKey, false);
        out.auth_key = {
            id: signed64(key.keyId),
            aux_hash: signed64(key.auxHash),
            new_nonce_hash: hashes,
            tmp_aes_key: hex(tmpKey),
            tmp_aes_iv: hex(tmpIv),
            client_key: hex(client.key),
            client_iv: hex(client.iv),
            server_key: hex(server.key),
            server_iv: hex(server.iv),
        };
    }
    if (input.message) {
        const m = input.message;
        const key = new AuthKey();
        await key.setKey(bytes(m.key));
        const state = new MTProtoState(key, quiet);
        state.salt = bigInt(m.salt);
        state.id = bigInt(m.session_id);
        const body = bytes(m.body);
        const head = Buffer.alloc(16);
        head.writeBigInt64LE(BigInt(m.msg_id), 0);
        head.writeInt32LE(m.seqno, 8);
        head.writeInt32LE(body.length, 12);
        planned = [bytes(m.padding)];
        out.message = { client_packet: hex(await state.encryptMessageData(Buffer.concat([head, body]))) };
        if (m.server_packet) {
            const read = await state.decryptMessageData(bytes(m.server_packet));
            out.message.server_read = {
                msg_id: signed64(read.msgId),
                seqno: read.seqNo,
                class_name: read.obj.className,
            };
        }
    }
    if (input.srp) {
        const s = input.srp;
        const algo = new Api.PasswordKdfAlgoSHA256SHA256PBKDF2HMACSHA512iter100000SHA256ModPow({
            salt1: bytes(s.salt1),
            salt2: bytes(s.salt2),
            g: s.g,
            p: bytes(s.p),
        });
        const request = new Api.account.Password({ currentAlgo: algo, srp_B: bytes(s.B), srpId: bigInt(s.srp_id) });
        planned = [bytes(s.a)];
        const check = await Password.computeCheck(request, s.password);
        out.srp = { A: hex(check.A), M1: hex(check.M1), v: hex(await Password.computeDigest(algo, s.password)) };
    }
    if (input.rsa_pad) {
        // The reference client's own key exchange, until it has written req_DH_params: the fake sender answers
        // req_pq_multi with the server's values and keeps what comes next.
        const r = input.rsa_pad;
        RSA._serverKeys.set(bigInt(r.fingerprint).toString(), {
            n: Helpers.readBigIntFromBuffer(bytes(r.n), false, false),
            e: Number(Helpers.readBigIntFromBuffer(bytes(r.e), false, false)),
        });
        // The reference reads its nonce draw big-endian and writes it little-endian: plan it reversed.
        planned = [Buffer.from(bytes(r.nonce)).reverse()];
        let reqDh;
        const sender = {
            async send(request) {
                if (request instanceof Api.ReqPqMulti) {
                    return new Api.ResPQ({
                        nonce: request.nonce,
                        serverNonce: Helpers.readBigIntFromBuffer(bytes(r.server_nonce), true, true),
                        pq: bytes(r.pq),
                        serverPublicKeyFingerprints: [bigInt(r.fingerprint)],
                    });
                }
                reqDh = request;
                throw new Error("stop");
            },
        };
        await doAuthentication(sender, quiet).catch(() => {});
        out.rsa_pad = { req_dh_params: reqDh ? hex(reqDh.getBytes()) : "" };
    }
    if (input.transport) {
        const t = input.transport;
        const abridged = new AbridgedPacketCodec({});
        const full = new FullPacketCodec({});
        out.transport = {
            abridged: t.payloads.map((p) => hex(abridged.encodePacket(bytes(p)))),
            full: t.payloads.map((p) => hex(full.encodePacket(bytes(p)))),
        };
        // The obfuscated abridged stream the reference writes with a given header.
        const written = [];
        const conn = new ConnectionTCPObfuscated({
            ip: "127.0.0.1", port: 0, dcId: 2, loggers: quiet,
            socket: class { write(b) { written.push(Buffer.from(b)); } },
        });
        conn._codec = new conn.PacketCodecClass(conn);
        planned = [bytes(t.header)];
        await conn._initConn();
        for (const p of t.payloads) await conn._send(bytes(p));
        out.transport.obfuscated_abridged = hex(Buffer.concat(written));
    }
    process.stdout.write(JSON.stringify(out) + "\n");
}

main().catch((e) => {
    console.error(e && e.stack ? e.stack : String(e));
    process.exit(1);
});
