#!/usr/bin/python3
"""A client of the service written with Python's own ssl module, not with the project's
client library: it shows that an ordinary TLS stack can present a client certificate.

    python_tls_client.py PORT CA CERT KEY INSTANCE NAME ADDRESS

Runs the opening exchange (version 16) and a sign-in and a sign-out, and prints each reply
on a line of its own (without its line feed). Exits 1 with the reason on standard error when
the connection fails.
"""
import socket
import ssl
import sys

port, ca, cert, key, instance, name, address = sys.argv[1:]


def field(text):
    data = text.encode()
    return b"%03d" % len(data) + data


def request(connection, data):
    connection.sendall(data)
    reply = b""
    while not reply.endswith(b"\n"):
        chunk = connection.recv(1024)
        if not chunk:
            raise ConnectionError("the service closed the connection")
        reply += chunk
    return reply[:-1].decode()


context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.minimum_version = ssl.TLSVersion.TLSv1_3
context.load_verify_locations(ca)
context.load_cert_chain(cert, key)
try:
    with socket.create_connection(("127.0.0.1", int(port)), timeout=30) as raw:
        with context.wrap_socket(raw, server_hostname="localhost") as connection:
            opening = b"3" + field(instance) + field(name) + field(address) + b"00016\n"
            for data in (opening, b"4\n", b"6\n"):
                print(request(connection, data))
except (OSError, ssl.SSLError) as error:
    print("python_tls_client: %s" % error, file=sys.stderr)
    sys.exit(1)
