#!/usr/bin/python3
"""Debian's python3-telethon as it ships, against `qv-tgsim serve`: the simulated Telegram must speak each
client's own API layer (Telethon's is older than ours) and the key exchange Telethon sends.

    /usr/bin/python3 telethon_client.py <qv-tgsim> <store> <ports of DC 1..5> <scenario> [args...]

Scenarios (each prints one JSON line; exit 1 on an unexpected failure):
  user <phone> <password> <channel> <file> <username>
                                             log in by code and two-step password, list dialogs, resolve the
                                             public channel <username> it has never seen, post a text and the
                                             file, download the file; prints what it saw
  bot <token>                                log a bot in by token
Only Telethon's public interface is used: the server key is added as a key it trusts and the session names
the DC's address; nothing of Telethon is changed.
"""
import asyncio
import hashlib
import json
import logging
import subprocess
import sys

sys.path.insert(0, '/usr/lib/python3/dist-packages')
from telethon import TelegramClient, errors  # noqa: E402
from telethon.crypto import rsa as telethon_rsa  # noqa: E402
from telethon.sessions import StringSession  # noqa: E402

logging.basicConfig(stream=sys.stderr, level=logging.WARNING)

TGSIM, STORE, PORTS, SCENARIO = sys.argv[1], sys.argv[2], [int(p) for p in sys.argv[3].split(',')], sys.argv[4]
ARGS = sys.argv[5:]


def tool(*words):
    return json.loads(subprocess.check_output([TGSIM, '--store', STORE, '--json', *words], text=True))


APP = tool('app')
KEY = APP['server_key']
telethon_rsa.add_key(KEY['pem'], old=False)
API_ID = int(APP['apps'][0]['api_id'])
API_HASH = APP['apps'][0]['api_hash']


def client():
    c = TelegramClient(StringSession(), API_ID, API_HASH, receive_updates=False)
    c.session.set_dc(2, '127.0.0.1', PORTS[1])
    return c


async def user(phone, password, channel, path, username):
    c = client()
    await c.connect()
    await c.send_code_request(phone)
    code = tool('code', 'show', '--phone', phone)['code']
    try:
        await c.sign_in(phone, code)
    except errors.SessionPasswordNeededError:
        await c.sign_in(password=password)
    me = await c.get_me()
    dialogs = [d.name for d in await c.get_dialogs()]
    # A channel the session has never met, known only by its public name.
    found = await c.get_entity(username)
    target = await c.get_entity(int(channel))
    await c.send_message(target, 'hello from telethon')
    data = open(path, 'rb').read()
    sent = await c.send_file(target, path, caption='from telethon', force_document=True)
    back = await c.download_media(sent, file=bytes)
    await c.disconnect()
    return {'self': str(me.id), 'dialogs': dialogs,
            'resolved': {'id': str(found.id), 'title': found.title, 'username': found.username}, 'size': len(data),
            'sha256': hashlib.sha256(data).hexdigest(), 'whole': hashlib.sha256(back or b'').hexdigest(),
            'file_name': sent.file.name}


async def bot(token):
    c = client()
    await c.start(bot_token=token)
    me = await c.get_me()
    await c.disconnect()
    return {'bot': bool(me.bot), 'username': me.username}


def main():
    try:
        if SCENARIO == 'user':
            out = asyncio.run(user(*ARGS))
        elif SCENARIO == 'bot':
            out = asyncio.run(bot(*ARGS))
        else:
            sys.exit('unknown scenario ' + SCENARIO)
    except errors.RPCError as e:
        out = {'error': e.message}
    print(json.dumps(out))


if __name__ == '__main__':
    main()
