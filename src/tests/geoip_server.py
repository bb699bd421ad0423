"""A geo-IP service for the tests: answers every GET with the reply the test wrote into --reply (a status
line, then one header line each) and appends each request's path to --requests."""
import argparse
import http.server


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--reply", required=True)
    parser.add_argument("--requests", required=True)
    args = parser.parse_args()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            with open(args.requests, "a") as log:
                log.write(self.path + "\n")
            with open(args.reply) as reply:
                lines = reply.read().splitlines()
            status = int(lines[0])
            body = b"" if status == 204 else b"{}"
            self.send_response(status)
            for line in lines[1:]:
                name, _, value = line.partition(":")
                self.send_header(name, value.strip())
            if status != 204:
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *_):
            pass

    http.server.HTTPServer(("127.0.0.1", args.port), Handler).serve_forever()


if __name__ == "__main__":
    main()
