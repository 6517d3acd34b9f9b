#!/usr/bin/env node
// The reference client (the npm package `telegram`), unmodified, against a server half on loopback: it makes
// a new auth key with the server's RSA key and asks help.getNearestDc through the encrypted session, first
// call wrapped in invokeWithLayer(initConnection(...)) as the reference client does it.
//
//   node mt_reference_client.js <node_modules> <host> <port> <n hex> <e hex> <fingerprint> full|obfuscated
//
// Prints one JSON line: {"class", "this_dc", "country", "auth_key_id", "time_offset", "retried_exchanges"};
// exits 1 on failure.
"use strict";

const path = require("path");

const [modulesDir, host, port, nHex, eHex, fingerprint, transport] = process.argv.slice(2);
if (!transport) {
    console.error("usage: mt_reference_client.js <node_modules> <host> <port> <n> <e> <fingerprint> full|obfuscated");
    process.exit(2);
}
const ref = (name) => require(path.join(modulesDir, name));
const Helpers = ref("telegram/Helpers");
const { Api } = ref("telegram/tl");
const { LAYER } = ref("telegram/tl/AllTLObjects");
const { MTProtoSender } = ref("telegram/network");
const { ConnectionTCPFull, ConnectionTCPObfuscated } = ref("telegram/network/connection");
const { PromisedNetSockets } = ref("telegram/extensions");
const { Logger, LogLevel } = ref("telegram/extensions/Logger");
const RSA = ref("telegram/crypto/RSA");
const bigInt = ref("big-integer");

// Our test key, added the way the reference client keeps its built-in ones: by signed decimal fingerprint.
RSA._serverKeys.set(bigInt(fingerprint).toString(), {
    n: Helpers.readBigIntFromBuffer(Buffer.from(nHex, "hex"), false, false),
    e: Number(Helpers.readBigIntFromBuffer(Buffer.from(eHex, "hex"), false, false)),
});

// The reference client writes g^ab without its leading zero bytes, so about one key in 256 it derives
// differs from the 256-byte key the protocol (and our server) uses, and it rejects dh_gen_ok with this
// error. Only that exchange is tried again, with fresh nonces; any other failure ends the run.
const kShortKeyError = "Step 3 invalid new nonce hash";
let retriedExchanges = 0;

async function main() {
    const logger = new Logger(LogLevel.ERROR);
    const Connection = transport === "obfuscated" ? ConnectionTCPObfuscated : ConnectionTCPFull;
    const connection = new Connection({
        ip: host,
        port: Number(port),
        dcId: 2,
        loggers: logger,
        proxy: undefined,
        socket: PromisedNetSockets,
        testServers: false,
    });
    const sender = new MTProtoSender(undefined, {
        logger,
        dcId: 2,
        retries: 3,
        delay: 100,
        autoReconnect: false,
        connectTimeout: 10,
        isMainSender: true,
        client: {
            _errorHandler: async (err) => {
                if (!(err && String(err.message).includes(kShortKeyError))) throw err;
                retriedExchanges += 1;
            },
            networkSocket: PromisedNetSockets,
        },
        securityChecks: true,
        reconnectRetries: 0,
        _exportedSenderPromises: new Map(),
    });
    if (!(await sender.connect(connection))) throw new Error("the reference client could not connect");
    const result = await sender.send(
        new Api.InvokeWithLayer({
            layer: LAYER,
            query: new Api.InitConnection({
                apiId: 4242,
                deviceModel: "reference client",
                systemVersion: "node " + process.versions.node,
                appVersion: "2.26.22",
                systemLangCode: "en",
                langPack: "",
                langCode: "en",
                query: new Api.help.GetNearestDc(),
            }),
        }),
    );
    process.stdout.write(
        JSON.stringify({
            class: result.className,
            this_dc: result.thisDc,
            country: result.country,
            auth_key_id: BigInt.asIntN(64, BigInt(bigInt(sender.authKey.keyId).toString())).toString(),
            time_offset: sender._state.timeOffset,
            retried_exchanges: retriedExchanges,
        }) + "\n",
    );
    await sender.disconnect();
}

main().then(
    () => process.exit(0),
    (e) => {
        console.error(e && e.stack ? e.stack : String(e));
        process.exit(1);
    },
);
