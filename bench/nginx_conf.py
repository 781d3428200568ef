"""The nginx configuration the benchmarks serve their albums with: one worker in the foreground,
its files under a prefix of its own, keep-alive as it comes, and an access log of its own."""

import os


def write_nginx_conf(prefix, www, port, address="127.0.0.1", connections=1024,
                     log_format=("connection", "$connection"), log=None, sendfile=True, locations=()):
    """Writes <prefix>/nginx.conf and returns its path. log_format: the format's name and what
    it logs, to log (by default <prefix>/logs/connections.log); locations: lines of the server's
    block after its index."""
    os.makedirs(os.path.join(prefix, "logs"), exist_ok=True)
    name, fields = log_format
    lines = [
        "",
        "worker_processes 1;",
        "daemon off;",
        "pid %s/nginx.pid;" % prefix,
        "error_log %s/logs/error.log warn;" % prefix,
        "events { worker_connections %d; }" % connections,
        "http {",
        "    log_format %s '%s';" % (name, fields),
        "    access_log %s %s;" % (log or "%s/logs/connections.log" % prefix, name),
    ]
    if sendfile:
        lines += ["    sendfile on;", "    tcp_nopush on;"]
    lines += [
        "    types { image/jpeg jpg; application/atom+xml xml; }",
        "    default_type application/octet-stream;",
    ]
    lines += ["    %s_temp_path %s/%s;" % (kind, prefix, folder)
              for kind, folder in (("client_body", "body"), ("proxy", "proxy"), ("fastcgi", "fastcgi"),
                                   ("uwsgi", "uwsgi"), ("scgi", "scgi"))]
    lines += [
        "    server {",
        "        listen %s:%d backlog=%d;" % (address, port, connections),
        "        root %s;" % www,
        "        index index.xml;",
    ]
    lines += ["        " + line for line in locations]
    lines += ["    }", "}", ""]
    conf = os.path.join(prefix, "nginx.conf")
    with open(conf, "w") as f:
        f.write("\n".join(lines))
    return conf
