#!/usr/bin/env bash
# Authenticode signing of one Windows file (an executable, a DLL or an installer) with
# osslsigncode: a SHA-256 signature with an RFC 3161 time stamp, written over the file only once
# it is complete, and the signature also kept apart (DER PKCS#7) for publishing.
#
#   sign.sh FILE SIGNATURE        signs FILE in place; writes the signature to
#                                 $KELVANE_SIGNATURES/SIGNATURE
#   sign.sh --check               checks the key before a build: the password opens it, the
#                                 certificate is valid now and made for code signing
#
# With KELVANE_ATTACH_SIGNATURES naming the signatures folder of a release, it signs nothing
# but attaches the release's signature SIGNATURE to FILE instead: a rebuild of the release's
# commit then gives the released, signed bytes (scripts/verify-release.sh).
#
# The key and its options come from the environment, so that makensis can call this for the
# installer and its uninstaller with nothing but the file's name:
#   KELVANE_SIGN_PKCS12               a PKCS#12 file with the key and certificate chain, or
#   KELVANE_SIGN_CERT, KELVANE_SIGN_KEY  PEM certificate (chain) and key, or
#   KELVANE_SIGN_PKCS11_MODULE, KELVANE_SIGN_PKCS11_CERT, KELVANE_SIGN_PKCS11_KEY
#                                     a token's PKCS#11 module and the pkcs11: URIs of the
#                                     certificate and the key (no PIN in them)
#   KELVANE_SIGN_PASSWORD_FILE        the password of the PKCS#12 file or key, or the token's
#                                     PIN (first line); never given on a command line
#   KELVANE_TIMESTAMP_URL             the RFC 3161 time-stamping authority
#   KELVANE_SIGNATURES                where the detached signatures go
set -euo pipefail

fail() {
    echo "sign: $*" >&2
    exit 1
}

if [ -n "${KELVANE_ATTACH_SIGNATURES:-}" ]; then
    [ $# -eq 2 ] || fail "usage: sign.sh FILE SIGNATURE"
    file="$1"
    detached="$KELVANE_ATTACH_SIGNATURES/$2"
    [ -f "$detached" ] || fail "the release has no signature $2 for $file"
    attached="$(mktemp "$file.signed.XXXXXX")"
    log="$(mktemp)"
    trap 'rm -f "$attached" "$log"' EXIT
    rm -f "$attached"
    # osslsigncode then verifies the chain against this machine's authorities and may say
    # "Failed" for a private one; what counts is that the bytes equal the released file's,
    # which the caller compares.
    osslsigncode attach-signature -sigin "$detached" -in "$file" -out "$attached" > "$log" 2>&1 \
        || true
    [ -s "$attached" ] || fail "could not attach $2 to $file: $(tr '\n' ' ' < "$log")"
    mv -f "$attached" "$file"
    if [ -n "${KELVANE_SIGNATURES:-}" ]; then
        mkdir -p "$(dirname "$KELVANE_SIGNATURES/$2")"
        cp "$detached" "$KELVANE_SIGNATURES/$2"
    fi
    exit 0
fi

password_file="${KELVANE_SIGN_PASSWORD_FILE:-}"
[ -z "$password_file" ] || [ -r "$password_file" ] \
    || fail "cannot read the password file $password_file"

key_options=()
if [ -n "${KELVANE_SIGN_PKCS12:-}" ]; then
    [ -r "$KELVANE_SIGN_PKCS12" ] || fail "cannot read the PKCS#12 file $KELVANE_SIGN_PKCS12"
    key_options=(-pkcs12 "$KELVANE_SIGN_PKCS12")
elif [ -n "${KELVANE_SIGN_CERT:-}" ] || [ -n "${KELVANE_SIGN_KEY:-}" ]; then
    [ -r "${KELVANE_SIGN_CERT:-}" ] || fail "cannot read the certificate ${KELVANE_SIGN_CERT:-(none given)}"
    [ -r "${KELVANE_SIGN_KEY:-}" ] || fail "cannot read the key ${KELVANE_SIGN_KEY:-(none given)}"
    key_options=(-certs "$KELVANE_SIGN_CERT" -key "$KELVANE_SIGN_KEY")
elif [ -n "${KELVANE_SIGN_PKCS11_MODULE:-}" ]; then
    [ -r "$KELVANE_SIGN_PKCS11_MODULE" ] \
        || fail "cannot read the PKCS#11 module $KELVANE_SIGN_PKCS11_MODULE"
    [ -n "${KELVANE_SIGN_PKCS11_CERT:-}" ] && [ -n "${KELVANE_SIGN_PKCS11_KEY:-}" ] \
        || fail "a token needs the pkcs11: URIs of both its certificate and its key"
    key_options=(-pkcs11module "$KELVANE_SIGN_PKCS11_MODULE"
                 -pkcs11cert "$KELVANE_SIGN_PKCS11_CERT" -key "$KELVANE_SIGN_PKCS11_KEY")
    # osslsigncode 2.6 and later want OpenSSL's PKCS#11 engine named; 2.5 refuses the option.
    version="$(osslsigncode -v 2>/dev/null | awk 'NR == 1 { sub(/,$/, "", $2); print $2 }')"
    if [ "$(printf '%s\n' 2.6 "$version" | sort -V | head -n 1)" = 2.6 ]; then
        engine="$(find /usr/lib -path '*/engines-*/pkcs11.so' 2>/dev/null | head -n 1)"
        [ -n "$engine" ] || fail "OpenSSL's PKCS#11 engine is missing (libengine-pkcs11-openssl)"
        key_options=(-pkcs11engine "$engine" "${key_options[@]}")
    fi
else
    fail "no key: give a PKCS#12 file, a PEM certificate and key, or a PKCS#11 token"
fi
password_options=()
[ -z "$password_file" ] || password_options=(-readpass "$password_file")

# The signing certificate, as PEM on standard output (not for a token: the tool reads it there).
certificate() {
    local passin=(-passin pass:)
    [ -z "$password_file" ] || passin=(-passin "file:$password_file")
    if [ -n "${KELVANE_SIGN_PKCS12:-}" ]; then
        # OpenSSL 3 reads old PKCS#12 ciphers only with the legacy provider.
        openssl pkcs12 -in "$KELVANE_SIGN_PKCS12" "${passin[@]}" -nokeys -clcerts 2>/dev/null \
            || openssl pkcs12 -legacy -in "$KELVANE_SIGN_PKCS12" "${passin[@]}" -nokeys \
                -clcerts 2>/dev/null \
            || fail "the password does not open $KELVANE_SIGN_PKCS12 (or it is no PKCS#12 file)"
    else
        openssl pkey -in "$KELVANE_SIGN_KEY" "${passin[@]}" -noout 2>/dev/null \
            || fail "the password does not open the key $KELVANE_SIGN_KEY (or it is no key)"
        # The first certificate of a chain file is the signer's.
        openssl x509 -in "$KELVANE_SIGN_CERT" 2>/dev/null \
            || fail "$KELVANE_SIGN_CERT holds no PEM certificate"
    fi
}

check() {
    [ -n "${KELVANE_TIMESTAMP_URL:-}" ] \
        || fail "no time-stamping server: without a time stamp the signatures would end with the certificate"
    [ -n "${KELVANE_SIGN_PKCS11_MODULE:-}" ] && return 0
    local pem subject
    pem="$(certificate)"
    subject="$(openssl x509 -noout -subject -nameopt oneline <<< "$pem" | sed 's/^subject= *//')"
    openssl x509 -noout -checkend 0 <<< "$pem" > /dev/null \
        || fail "the certificate of '$subject' has expired ($(openssl x509 -noout -enddate <<< "$pem"))"
    [ "$(openssl x509 -noout -startdate <<< "$pem" | cut -d= -f2- | date -f - +%s)" -le \
        "$(date +%s)" ] || fail "the certificate of '$subject' is not valid yet"
    openssl x509 -noout -ext extendedKeyUsage <<< "$pem" 2>/dev/null | grep -q "Code Signing" \
        || fail "the certificate of '$subject' is not made for code signing (no codeSigning extended key usage)"
}

if [ "${1:-}" = --check ]; then
    check
    exit 0
fi
[ $# -eq 2 ] || fail "usage: sign.sh FILE SIGNATURE, or sign.sh --check"
file="$1"
signature="${KELVANE_SIGNATURES:?where the detached signatures go}/$2"
[ -f "$file" ] || fail "no file $file"
[ -n "${KELVANE_TIMESTAMP_URL:-}" ] || fail "no time-stamping server"

# osslsigncode refuses to write over a file: sign to a new one beside it, then replace.
signed="$(mktemp "$file.signed.XXXXXX")"
log="$(mktemp)"
trap 'rm -f "$signed" "$log"' EXIT
rm -f "$signed"
# A server that accepts the connection and never answers must not hold the build forever.
status=0
timeout "${KELVANE_TIMESTAMP_TIMEOUT:-120}" osslsigncode sign "${key_options[@]}" "${password_options[@]}" -h sha256 \
    -ts "$KELVANE_TIMESTAMP_URL" -in "$file" -out "$signed" > "$log" 2>&1 || status=$?
if [ $status = 124 ]; then
    fail "could not time-stamp $file: $KELVANE_TIMESTAMP_URL did not answer within ${KELVANE_TIMESTAMP_TIMEOUT:-120} s"
elif [ $status != 0 ] || [ ! -s "$signed" ]; then
    if grep -qi "timestamp\|curl\|connect\|http" "$log"; then
        fail "could not time-stamp $file at $KELVANE_TIMESTAMP_URL: $(grep -v '^[0-9A-F]\{8,\}:error:' "$log" | tr '\n' ' ')"
    fi
    fail "could not sign $file: $(grep -v '^[0-9A-F]\{8,\}:error:' "$log" | tr '\n' ' ')"
fi
mkdir -p "$(dirname "$signature")"
osslsigncode extract-signature -in "$signed" -out "$signature.partial" > "$log" 2>&1 \
    || { rm -f "$signature.partial"; fail "could not extract the signature of $file: $(cat "$log")"; }
mv -f "$signature.partial" "$signature"
mv -f "$signed" "$file"
