#!/usr/bin/env node
// The reference client (the npm package `telegram`), unmodified apart from our server key and the DC
// addresses, against `qv-tgsim serve`: the simulated Telegram on the wire must speak MTProto as Telegram does.
//
//   node sim_wire_client.js <node_modules> <qv-tgsim> <store> <ports of DC 1..5, comma-separated> <scenario> [args...]
//
// Scenarios (each prints one JSON line; exit 1 on an unexpected failure):
//   user <phone> <password> <channel> <file> <username>
//                                              log in (code from `qv-tgsim code show`), list dialogs, resolve
//                                              the public channel <username> it has never seen, post a
//                                              text and the file to the channel, download it whole and by
//                                              ranges; prints the SHA-256 values seen
//   login <phone> <password>                   only the login; {"error"} names a refusal
//   history <phone> <password> <channel>       log in and read the channel's newest message
//   bot <token> <channel> <message id>         log a bot in, read a message by id, ask for history
//   speed <phone> <password> <channel> <file>  upload and download the file, with the MB/s of each
"use strict";

const path = require("path");
const crypto = require("crypto");
const fs = require("fs");
const { execFileSync } = require("child_process");

const [modulesDir, tgsim, store, portList, scenario, ...args] = process.argv.slice(2);
const ports = (portList || "").split(",").map(Number);
if (!scenario) {
    console.error("usage: sim_wire_client.js <node_modules> <qv-tgsim> <store> <ports> <scenario> [args...]");
    process.exit(2);
}
const ref = (name) => require(path.join(modulesDir, name));
const { TelegramClient, Api } = ref("telegram");
const { StringSession } = ref("telegram/sessions");
const { ConnectionTCPFull } = ref("telegram/network/connection");
const { Logger, LogLevel } = ref("telegram/extensions/Logger");

// The client logs to standard output, where our one JSON line goes; its reports (such as a key exchange it
// retried) belong on standard error.
class StderrLogger extends Logger {
    log(level, message, color) {
        process.stderr.write(this.format(message, level) + "\n");
    }
}
const Helpers = ref("telegram/Helpers");
const RSA = ref("telegram/crypto/RSA");
const bigInt = ref("big-integer");

function tool(...words) {
    return JSON.parse(execFileSync(tgsim, ["--store", store, "--json", ...words], { encoding: "utf8" }));
}

// Our server key, added the way the reference client keeps its built-in ones: by signed decimal fingerprint.
const key = tool("app").server_key;
RSA._serverKeys.set(bigInt(key.fingerprint).toString(), {
    n: Helpers.readBigIntFromBuffer(Buffer.from(key.n, "hex"), false, false),
    e: Number(Helpers.readBigIntFromBuffer(Buffer.from(key.e, "hex"), false, false)),
});

// Under Node the client dials its own choice of address and port for a DC; `serve` listens on one port per DC.
class SimConnection extends ConnectionTCPFull {
    constructor(params) {
        super({ ...params, ip: "127.0.0.1", port: ports[params.dcId - 1] });
    }
}

function newClient(apiId, apiHash, session = "") {
    return new TelegramClient(new StringSession(session), apiId, apiHash, {
        connection: SimConnection,
        connectionRetries: 2,
        requestRetries: 2,
        baseLogger: new StderrLogger(LogLevel.ERROR),
        deviceModel: "reference client",
        appVersion: "2.26.22",
        floodSleepThreshold: 0,
    });
}

function app() {
    const [first] = tool("app", "list");
    return first;
}

// QV_SIM_WIRE_SESSION names a file that keeps the string session between runs (a benchmark logs in once:
// login codes are rate-limited per phone, as on Telegram).
const sessionFile = process.env.QV_SIM_WIRE_SESSION;

async function login(phone, password) {
    const { api_id, api_hash } = app();
    const saved = sessionFile && fs.existsSync(sessionFile) ? fs.readFileSync(sessionFile, "utf8") : "";
    const client = newClient(api_id, api_hash, saved);
    let refusal;
    try {
        await client.start({
            phoneNumber: phone,
            phoneCode: async () => tool("code", "show", "--phone", phone).code,
            password: async () => password,
            onError: async (e) => {
                refusal = e;
                return true; // stop at the first refusal
            },
        });
    } catch (e) {
        await client.destroy();
        throw refusal || e;
    }
    if (sessionFile) fs.writeFileSync(sessionFile, client.session.save(), { mode: 0o600 });
    return client;
}

const sha256 = (buffer) => crypto.createHash("sha256").update(buffer).digest("hex");

async function readRange(client, media, offset, length) {
    const chunk = 128 * 1024;
    const parts = [];
    const first = Math.floor(offset / chunk) * chunk;
    for await (const part of client.iterDownload({
        file: media,
        offset: bigInt(first),
        limit: Math.ceil((offset + length - first) / chunk),
        chunkSize: chunk,
        requestSize: 512 * 1024,
    }))
        parts.push(part);
    return Buffer.concat(parts).subarray(offset - first, offset - first + length);
}

async function channelPeer(client, channel) {
    // A new session knows no access hash yet: the dialogs teach it, as an official app's first start does.
    const dialogs = await client.getDialogs({});
    const found = dialogs.find((d) => d.id.toString() === channel);
    if (!found) throw new Error("the channel is not among the dialogs");
    return { dialogs, entity: found.entity };
}

async function user([phone, password, channel, file, username]) {
    const client = await login(phone, password);
    const me = await client.getMe();
    const { dialogs, entity } = await channelPeer(client, channel);
    // A channel the session has never met, known only by its public name.
    const found = await client.getEntity(username);
    const sent = await client.sendMessage(entity, { message: "hello from the reference client" });
    const bytes = fs.readFileSync(file);
    const uploaded = await client.sendFile(entity, { file, forceDocument: true, caption: "the file", workers: 4 });
    const [copy] = await client.getMessages(entity, { ids: [uploaded.id] });
    const whole = await client.downloadMedia(copy.media, {});
    const ranges = [
        [0, 524288],
        [1048576 + 3 * 4096, 300000],
        [bytes.length - 100000, 100000],
    ];
    const rangeResults = [];
    for (const [offset, length] of ranges) {
        const got = await readRange(client, copy.media, offset, length);
        rangeResults.push({ offset, length, sha256: sha256(got), expected: sha256(bytes.subarray(offset, offset + length)) });
    }
    const out = {
        self: { id: me.id.toString(), phone: me.phone, first_name: me.firstName },
        dialogs: dialogs.map((d) => d.name),
        resolved: { id: found.id.toString(), title: found.title, username: found.username },
        text_id: sent.id,
        file_id: uploaded.id,
        file_name: copy.file ? copy.file.name : null,
        size: copy.media.document.size.toString(),
        sha256: sha256(bytes),
        whole: sha256(whole),
        ranges: rangeResults,
    };
    await client.destroy();
    return out;
}

async function loginOnly([phone, password]) {
    try {
        const client = await login(phone, password);
        const me = await client.getMe();
        await client.destroy();
        return { self: me.id.toString() };
    } catch (e) {
        return { error: e.errorMessage || String(e.message || e) };
    }
}

async function history([phone, password, channel]) {
    const client = await login(phone, password);
    const { entity } = await channelPeer(client, channel);
    const [newest] = await client.getMessages(entity, { limit: 1 });
    await client.destroy();
    return { id: newest.id, text: newest.message };
}

async function bot([token, channel, messageId]) {
    const { api_id, api_hash } = app();
    const client = newClient(api_id, api_hash);
    await client.start({ botAuthToken: token });
    const me = await client.getMe();
    const peer = new Api.InputPeerChannel({ channelId: bigInt(channel.replace(/^-100/, "")), accessHash: bigInt.zero });
    const [read] = await client.getMessages(peer, { ids: [Number(messageId)] });
    let refusal = null;
    try {
        await client.invoke(
            new Api.messages.GetHistory({ peer, offsetId: 0, offsetDate: 0, addOffset: 0, limit: 1, maxId: 0, minId: 0, hash: bigInt.zero }),
        );
    } catch (e) {
        refusal = e.errorMessage || String(e);
    }
    await client.destroy();
    return { bot: me.bot === true, id: read ? read.id : null, text: read ? read.message : null, history: refusal };
}

async function speed([phone, password, channel, file]) {
    const client = await login(phone, password);
    const { entity } = await channelPeer(client, channel);
    const size = fs.statSync(file).size;
    let t = process.hrtime.bigint();
    const uploaded = await client.sendFile(entity, { file, forceDocument: true, workers: 4 });
    const upSeconds = Number(process.hrtime.bigint() - t) / 1e9;
    const [copy] = await client.getMessages(entity, { ids: [uploaded.id] });
    t = process.hrtime.bigint();
    const whole = await client.downloadMedia(copy.media, {});
    const downSeconds = Number(process.hrtime.bigint() - t) / 1e9;
    await client.destroy();
    if (whole.length !== size) throw new Error("the download is short");
    return { bytes: size, upload_seconds: upSeconds, download_seconds: downSeconds };
}

const scenarios = { user, login: loginOnly, history, bot, speed };

(scenarios[scenario] || (() => Promise.reject(new Error("unknown scenario " + scenario))))(args).then(
    (out) => {
        process.stdout.write(JSON.stringify(out) + "\n");
        process.exit(0);
    },
    (e) => {
        console.error(e && e.stack ? e.stack : String(e));
        if (e && e.errorMessage) console.error("rpc error: " + e.errorMessage);
        process.exit(1);
    },
);
