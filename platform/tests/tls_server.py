"""HTTPS test server on 127.0.0.1: prints its port, answers up to N connections with 200 "tls ok",
then exits. Usage: tls_server.py CERT KEY N. Gives up after 10 s without a connection."""
import http.server
import ssl
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"tls ok"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
server.timeout = 10
print(server.server_address[1], flush=True)
for _ in range(int(sys.argv[3])):
    server.handle_request()
