#!/usr/bin/python3
"""The layer-independent MTProto computations of the second reference client (Debian's python3-telethon) on
fixed inputs, for the C++ tests to compare with.

    /usr/bin/python3 mt_vectors.py <in.json>

The same input and output form as mt_vectors.js: byte strings in hex, 64-bit numbers as decimal text. The
random source is replaced where a section names the bytes it must draw.
"""
import asyncio
import collections
import contextlib
import json
import logging
import os
import struct
import sys

from telethon import helpers, password
from telethon.crypto import AES, AuthKey
from telethon.network.connection import tcpobfuscated
from telethon.network.connection.tcpabridged import AbridgedPacketCodec
from telethon.network.connection.tcpfull import FullPacketCodec
from telethon.network.connection.tcpintermediate import (IntermediatePacketCodec,
                                                         RandomizedIntermediatePacketCodec)
from telethon.network.mtprotostate import MTProtoState
from telethon.tl import types


REAL_URANDOM = os.urandom


@contextlib.contextmanager
def planned_random(*draws):
    """os.urandom hands out the planned draws first (every module shares the one os module)."""
    queue = collections.deque(draws)
    os.urandom = lambda count: queue.popleft()[:count] if queue else REAL_URANDOM(count)
    try:
        yield
    finally:
        os.urandom = REAL_URANDOM


def signed(value):
    return value - (1 << 64) if value >= 1 << 63 else value


def main():
    data = json.load(open(sys.argv[1]))
    out = {}
    b = bytes.fromhex
    if 'ige' in data:
        out['ige'] = []
        for v in data['ige']:
            cipher = AES.encrypt_ige(b(v['plain']), b(v['key']), b(v['iv']))
            back = AES.decrypt_ige(cipher, b(v['key']), b(v['iv']))
            out['ige'].append({'cipher': cipher.hex(), 'plain': back.hex()})
    if 'auth_key' in data:
        a = data['auth_key']
        key = AuthKey(b(a['key']))
        new_nonce = int.from_bytes(b(a['new_nonce']), 'little', signed=True)
        server_nonce = int.from_bytes(b(a['server_nonce']), 'little', signed=True)
        tmp_key, tmp_iv = helpers.generate_key_data_from_nonce(server_nonce, new_nonce)
        client = MTProtoState._calc_key(key.key, b(a['msg_key']), True)
        server = MTProtoState._calc_key(key.key, b(a['msg_key']), False)
        out['auth_key'] = {
            'id': str(signed(key.key_id)),
            'aux_hash': str(signed(key.aux_hash)),
            'new_nonce_hash': [key.calc_new_nonce_hash(new_nonce, n).to_bytes(16, 'little', signed=True).hex()
                               for n in (1, 2, 3)],
            'tmp_aes_key': tmp_key.hex(), 'tmp_aes_iv': tmp_iv.hex(),
            'client_key': client[0].hex(), 'client_iv': client[1].hex(),
            'server_key': server[0].hex(), 'server_iv': server[1].hex(),
        }
    if 'rsa_old' in data:
        # The key exchange's inner data as stock Telethon encrypts it (SHA-1, data, padding, raw RSA).
        import rsa as pyrsa
        from telethon.crypto import Factorization
        from telethon.crypto import rsa as trsa
        from telethon.tl.functions import ReqDHParamsRequest
        from telethon.tl.types import PQInnerData
        r = data['rsa_old']
        fingerprint = int(r['fingerprint'])
        trsa._server_keys[fingerprint] = (pyrsa.PublicKey(int(r['n'], 16), int(r['e'], 16)), False)
        pq = int.from_bytes(b(r['pq']), 'big')
        p, q = Factorization.factorize(pq)
        p, q = min(p, q), max(p, q)
        nonce = int.from_bytes(b(r['nonce']), 'little', signed=True)
        server_nonce = int.from_bytes(b(r['server_nonce']), 'little', signed=True)
        new_nonce = int.from_bytes(os.urandom(32), 'little', signed=True)
        inner = bytes(PQInnerData(pq=trsa.get_byte_array(pq), p=trsa.get_byte_array(p),
                                  q=trsa.get_byte_array(q), nonce=nonce, server_nonce=server_nonce,
                                  new_nonce=new_nonce))
        cipher = trsa.encrypt(fingerprint, inner)
        req = ReqDHParamsRequest(nonce=nonce, server_nonce=server_nonce, p=trsa.get_byte_array(p),
                                 q=trsa.get_byte_array(q), public_key_fingerprint=fingerprint,
                                 encrypted_data=cipher)
        out['rsa_old'] = {'req_dh_params': bytes(req).hex()}
    if 'message' in data:
        m = data['message']
        state = MTProtoState(AuthKey(b(m['key'])), collections.defaultdict(lambda: logging.getLogger('ref')))
        state.salt = int(m['salt'])
        state.id = int(m['session_id'])
        body = b(m['body'])
        with planned_random(b(m['padding'])):
            packet = state.encrypt_message_data(struct.pack('<qii', int(m['msg_id']), m['seqno'], len(body)) + body)
        out['message'] = {'client_packet': packet.hex()}
        if m.get('server_packet'):
            read = state.decrypt_message_data(b(m['server_packet']))
            out['message']['server_read'] = {'msg_id': str(read.msg_id), 'seqno': read.seq_no,
                                             'class_name': type(read.obj).__name__}
    if 'srp' in data:
        s = data['srp']
        algo = types.PasswordKdfAlgoSHA256SHA256PBKDF2HMACSHA512iter100000SHA256ModPow(
            salt1=b(s['salt1']), salt2=b(s['salt2']), g=s['g'], p=b(s['p']))
        request = types.account.Password(new_algo=algo, new_secure_algo=None, secure_random=b'',
                                         current_algo=algo, srp_B=b(s['B']), srp_id=int(s['srp_id']))
        with planned_random(b(s['a'])):
            check = password.compute_check(request, s['password'])
        out['srp'] = {'A': check.A.hex(), 'M1': check.M1.hex(),
                      'v': password.compute_digest(algo, s['password']).hex()}
    if 'transport' in data:
        t = data['transport']
        payloads = [b(p) for p in t['payloads']]
        full = FullPacketCodec(None)
        out['transport'] = {
            'abridged': [AbridgedPacketCodec(None).encode_packet(p).hex() for p in payloads],
            'intermediate': [IntermediatePacketCodec(None).encode_packet(p).hex() for p in payloads],
            'full': [full.encode_packet(p).hex() for p in payloads],
        }
        # Obfuscated streams as the reference writes them, with the given header, for every tagged framing.
        for name, codec in (('obfuscated_abridged', AbridgedPacketCodec),
                            ('obfuscated_intermediate', IntermediatePacketCodec),
                            ('obfuscated_padded_intermediate', RandomizedIntermediatePacketCodec)):
            with planned_random(b(t['header'])):
                header, encryptor, _ = tcpobfuscated.ObfuscatedIO.init_header(codec)
            stream = bytes(header)
            for p in payloads:
                stream += encryptor.encrypt(codec(None).encode_packet(p))
            out['transport'][name] = stream.hex()
    if 'decode' in data:
        # Streams a server wrote, read back as the reference's client does: plain, or with the decryptor
        # the reference derives from its own obfuscation header.
        codecs = {'abridged': AbridgedPacketCodec, 'intermediate': IntermediatePacketCodec,
                  'padded_intermediate': RandomizedIntermediatePacketCodec, 'full': FullPacketCodec}
        out['decode'] = {}
        for name, spec in data['decode'].items():
            codec = codecs[spec['framing']]
            stream = b(spec['stream'])
            if 'header' in spec:
                with planned_random(b(spec['header'])):
                    _, _, decryptor = tcpobfuscated.ObfuscatedIO.init_header(codec)
                stream = decryptor.encrypt(stream)
            out['decode'][name] = [p.hex() for p in asyncio.run(read_packets(codec(None), stream))]
    print(json.dumps(out))


async def read_packets(codec, stream):
    reader = asyncio.StreamReader()
    reader.feed_data(stream)
    reader.feed_eof()
    packets = []
    while not reader.at_eof():
        packets.append(await codec.read_packet(reader))
    return packets


if __name__ == '__main__':
    main()
