# The nginx recipe (contrib/nginx.conf) and the package's configuration (contrib/quippa.cfg) set up
# on loopback in the scratch directory $dir, for tests/package/nginx and bench/nginx_gzip_bench.sh.
# Source it after `cd` to the project root.

# Writes $dir/cert.pem and $dir/key.pem, a self-signed certificate for HOST.
#   recipeCert HOST
recipeCert() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -subj "/CN=$1" -addext "subjectAltName=DNS:$1" -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
}

# Writes $dir/nginx.conf: the recipe as shipped but for its ports (HTTP and HTTPS on 127.0.0.1, the
# IPv6 listeners dropped), Quippa's port and the certificate, in an http block like Debian's
# nginx.conf gives it, with WORKERS worker processes.
#   recipeNginx HTTP_PORT HTTPS_PORT QUIPPA_PORT WORKERS
recipeNginx() {
  sed -e "s/^\( *\)listen 80;/\1listen 127.0.0.1:$1;/" \
      -e "s/^\( *\)listen 443 ssl http2;/\1listen 127.0.0.1:$2 ssl http2;/" \
      -e '/listen \[::\]/d' \
      -e "s|server 127.0.0.1:8000;|server 127.0.0.1:$3;|" \
      -e "s|ssl_certificate .*|ssl_certificate $dir/cert.pem;|" \
      -e "s|ssl_certificate_key .*|ssl_certificate_key $dir/key.pem;|" \
      contrib/nginx.conf >"$dir/quippa-site.conf"
  mkdir -p "$dir/tmp"
  chmod a+rwx "$dir/tmp"
  cat >"$dir/nginx.conf" <<CONF
worker_processes $4;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 4096; }
http {
    sendfile on;
    tcp_nopush on;
    include /etc/nginx/mime.types;
    default_type application/octet-stream;
    access_log $dir/access.log;
    client_body_temp_path $dir/tmp/body;
    proxy_temp_path $dir/tmp/proxy;
    fastcgi_temp_path $dir/tmp/fastcgi;
    uwsgi_temp_path $dir/tmp/uwsgi;
    scgi_temp_path $dir/tmp/scgi;
    include $dir/quippa-site.conf;
}
CONF
}

# Writes $dir/quippa.cfg: the package's configuration but for the links' host, the port, the paths
# (pastes in $dir/pastes, the logs in $dir/quippa.log and $dir/access-quippa.log, the templates in tmpl) and the lines EXTRA
# appended. Start the server in site/, where templ_dir=tmpl and static_dir=static find the bundled
# site.
#   recipeQuippa HOST PORT [EXTRA]
recipeQuippa() {
  mkdir -p "$dir/pastes"
  { sed -e "s/^server_name=.*/server_name=$1/" -e "s/^bind_port=.*/bind_port=$2/" \
        -e "s|^paste_dir=.*|paste_dir=$dir/pastes|" -e "s|^log_file=.*|log_file=$dir/quippa.log|" \
        -e "s|^access_log=/.*|access_log=$dir/access-quippa.log|" \
        -e "s|^templ_dir=.*|templ_dir=tmpl|" \
        contrib/quippa.cfg
    printf '%s\n' "${3:-}"; } >"$dir/quippa.cfg"
}
