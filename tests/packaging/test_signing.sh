#!/usr/bin/env bash
# packaging/windows/sign.sh against a throw-away certificate authority and a local time-stamping
# server: each way of giving the key signs and time-stamps a small Windows program so that
# osslsigncode verifies it against that authority (its result lines read, not only its exit
# status), and the detached signature gives the same bytes again on the unsigned program; each
# unusable key or server stops with its message and leaves the file as it was; a changed byte
# fails verification; the password appears in no command line and no output.
# Needs mingw-w64 (for the program), osslsigncode, openssl, python3, and for the token softhsm2,
# opensc and libengine-pkcs11-openssl.
set -euo pipefail
unset "${!KELVANE_SIGN_@}" KELVANE_TIMESTAMP_URL KELVANE_ATTACH_SIGNATURES KELVANE_SIGNATURES
here="$(cd "$(dirname "$0")" && pwd)"
sign="$here/../../packaging/windows/sign.sh"
work="$(mktemp -d)"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

bash "$here/signing-pki.sh" "$work/pki" > /dev/null
pki="$work/pki"
password="$(head -n 1 "$pki/password.txt")"
[ -f "$pki/token/softhsm2.conf" ] \
    || { echo "test_signing: needs softhsm2 and opensc for the token cases"; exit 1; }
token="SOFTHSM2_CONF=$pki/token/softhsm2.conf KELVANE_SIGN_PKCS11_MODULE=/usr/lib/softhsm/libsofthsm2.so"
token+=" KELVANE_SIGN_PKCS11_CERT=pkcs11:token=kelvane;object=signer;type=cert"
token+=" KELVANE_SIGN_PKCS11_KEY=pkcs11:token=kelvane;object=signer;type=private"

# A time-stamping server that answers, and one that takes requests and never answers.
start_tsa() {
    python3 "$here/tsa_server.py" --config "$pki/tsa.cnf" --port-file "$work/$1.port" "${@:2}" \
        > /dev/null 2> "$work/$1.log" &
    pids+=($!)
}
start_tsa answering
start_tsa silent --silent
tsa_url() {
    for _ in $(seq 100); do [ -s "$work/$1.port" ] && break; sleep 0.1; done
    [ -s "$work/$1.port" ] || { echo "the $1 time-stamping server did not start" >&2; exit 1; }
    echo "http://127.0.0.1:$(cat "$work/$1.port")"
}
answering="$(tsa_url answering)"
silent="$(tsa_url silent)"
# A port nothing listens on: one the system gave out and took back.
closed="http://127.0.0.1:$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"

printf '#include <stdio.h>\nint main(void) { puts("signed"); return 0; }\n' > "$work/program.c"
x86_64-w64-mingw32-gcc-posix -O2 -o "$work/program.exe" "$work/program.c"

# Every osslsigncode and openssl command line the signing runs, to look for the password in.
mkdir -p "$work/shims"
for tool in osslsigncode openssl; do
    real="$(command -v "$tool")"
    printf '#!/bin/sh\nprintf "%%s\\n" "$0 $*" >> %s/command-lines\nexec %s "$@"\n' \
        "$work" "$real" > "$work/shims/$tool"
    chmod +x "$work/shims/$tool"
done
: > "$work/command-lines"

verify() {
    osslsigncode verify -CAfile "$pki/ca.pem" -TSA-CAfile "$pki/ca.pem" -in "$1" 2>&1 || true
}

# name | key variables | expected: "signed" or a part of the message
cases=(
    "PKCS#12|KELVANE_SIGN_PKCS12=$pki/signer.p12 KELVANE_SIGN_PASSWORD_FILE=$pki/password.txt|signed"
    "PEM chain and encrypted key|KELVANE_SIGN_CERT=$pki/signer-chain.pem KELVANE_SIGN_KEY=$pki/signer.key KELVANE_SIGN_PASSWORD_FILE=$pki/password.txt|signed"
    "PKCS#11 token|$token KELVANE_SIGN_PASSWORD_FILE=$pki/pin.txt|signed"
    "wrong token PIN|$token KELVANE_SIGN_PASSWORD_FILE=$pki/wrong-password.txt|could not sign"
    "wrong PKCS#12 password|KELVANE_SIGN_PKCS12=$pki/signer.p12 KELVANE_SIGN_PASSWORD_FILE=$pki/wrong-password.txt|the password does not open"
    "wrong key password|KELVANE_SIGN_CERT=$pki/signer-chain.pem KELVANE_SIGN_KEY=$pki/signer.key KELVANE_SIGN_PASSWORD_FILE=$pki/wrong-password.txt|the password does not open the key"
    "expired certificate|KELVANE_SIGN_PKCS12=$pki/expired.p12 KELVANE_SIGN_PASSWORD_FILE=$pki/password.txt|has expired"
    "not a code-signing certificate|KELVANE_SIGN_PKCS12=$pki/server.p12 KELVANE_SIGN_PASSWORD_FILE=$pki/password.txt|not made for code signing"
    "no key|KELVANE_SIGN_PASSWORD_FILE=$pki/password.txt|no key"
    "missing PKCS#12 file|KELVANE_SIGN_PKCS12=$pki/none.p12 KELVANE_SIGN_PASSWORD_FILE=$pki/password.txt|cannot read the PKCS#12 file"
    "time-stamping server refuses connections|KELVANE_SIGN_PKCS12=$pki/signer.p12 KELVANE_SIGN_PASSWORD_FILE=$pki/password.txt KELVANE_TIMESTAMP_URL=$closed|could not time-stamp"
    "time-stamping server never answers|KELVANE_SIGN_PKCS12=$pki/signer.p12 KELVANE_SIGN_PASSWORD_FILE=$pki/password.txt KELVANE_TIMESTAMP_URL=$silent KELVANE_TIMESTAMP_TIMEOUT=5|did not answer within 5 s"
    "no time-stamping server|KELVANE_SIGN_PKCS12=$pki/signer.p12 KELVANE_SIGN_PASSWORD_FILE=$pki/password.txt KELVANE_TIMESTAMP_URL=|no time-stamping server"
)

for index in "${!cases[@]}"; do
    IFS='|' read -r name variables expected <<< "${cases[$index]}"
    file="$work/case$index/program.exe"
    mkdir -p "$work/case$index"
    cp "$work/program.exe" "$file"
    status=0
    # As build-windows.sh does: the key is checked before the build, then each file signed.
    env PATH="$work/shims:$PATH" KELVANE_TIMESTAMP_URL="$answering" \
        KELVANE_SIGNATURES="$work/case$index/signatures" $variables \
        bash -c '"$1" --check && "$1" "$2" program.exe.sig' sign "$sign" "$file" \
        > "$work/case$index/output" 2>&1 || status=$?
    output="$(cat "$work/case$index/output")"
    if grep -qF "$password" "$work/case$index/output"; then
        fail "$name: the password is in the output"
    fi
    if [ "$expected" = signed ]; then
        if [ $status != 0 ]; then
            fail "$name: signing failed: $output"
            continue
        fi
        result="$(verify "$file")"
        grep -q "^Signature verification: ok" <<< "$result" \
            || fail "$name: the signature does not verify: $result"
        grep -q "^Timestamp Server Signature verification: ok" <<< "$result" \
            || fail "$name: the time stamp does not verify: $result"
        # Published apart, the signature makes the same signed file from the unsigned one.
        cp "$work/program.exe" "$work/case$index/unsigned.exe"
        KELVANE_ATTACH_SIGNATURES="$work/case$index/signatures" \
            bash "$sign" "$work/case$index/unsigned.exe" program.exe.sig > /dev/null 2>&1 \
            || fail "$name: the detached signature could not be attached"
        cmp -s "$work/case$index/unsigned.exe" "$file" \
            || fail "$name: the detached signature does not give the signed bytes"
        echo "ok: $name"
    else
        if [ $status = 0 ]; then
            fail "$name: signed although it should not ($output)"
        elif ! grep -qF "$expected" <<< "$output"; then
            fail "$name: expected a message with '$expected', got: $output"
        elif ! cmp -s "$work/program.exe" "$file"; then
            fail "$name: the file was changed"
        elif [ -e "$work/case$index/signatures/program.exe.sig" ]; then
            fail "$name: a signature was left although nothing was signed"
        elif ls "$work/case$index" | grep -q '\.signed\.'; then
            fail "$name: a half-signed file was left beside the program"
        else
            echo "ok: $name refused: $(tail -n 1 <<< "$output" | cut -c1-150)"
        fi
    fi
done

if grep -qF "$password" "$work/command-lines"; then
    fail "the password was on a command line: $(grep -F "$password" "$work/command-lines")"
fi
if grep -qw "$(head -n 1 "$pki/pin.txt")" "$work/command-lines"; then
    fail "the token's PIN was on a command line"
fi
grep -q "osslsigncode sign" "$work/command-lines" \
    || fail "no osslsigncode command line was seen (the check above would prove nothing)"

# A signed file with one byte changed no longer verifies.
tampered="$work/tampered.exe"
cp "$work/case0/program.exe" "$tampered"
printf 'X' | dd of="$tampered" bs=1 seek=1024 conv=notrunc status=none
result="$(verify "$tampered")"
if grep -q "^Signature verification: ok" <<< "$result" || ! grep -q "MISMATCH" <<< "$result"; then
    fail "a changed byte still verifies: $result"
else
    echo "ok: a changed byte fails verification"
fi

if [ $failures -gt 0 ]; then
    echo "test_signing: $failures failed"
    exit 1
fi
echo "test_signing: all passed"
