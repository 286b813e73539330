"""The python3-websockets server that the WebSocket benchmark compares with:
answers a message over 4 KiB with its size and echoes smaller ones, like
ws_driver --ack-large. Prints "port N" once it listens."""
import asyncio

import websockets


async def handler(ws, *_):
    async for msg in ws:
        await ws.send(str(len(msg)) if len(msg) > 4096 else msg)


async def main():
    async with websockets.serve(handler, "127.0.0.1", 0, max_size=None,
                                compression=None) as server:
        port = server.sockets[0].getsockname()[1]
        print(f"port {port}", flush=True)
        await asyncio.Future()


asyncio.run(main())
