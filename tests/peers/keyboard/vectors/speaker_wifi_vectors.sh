#!/bin/sh
# Reference bytes of the Wi-Fi speaker link's hello, reply and session key,
# computed with openssl outside the program's code; its output is
# speaker_wifi_vectors.txt.
set -eu
KEY=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
ID=a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1
NONCE=b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2
CLIENT=c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3
hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
mac() { printf '%s' "$2" | xxd -r -p | openssl dgst -sha256 -mac HMAC -macopt "hexkey:$1" | sed 's/.*= //'; }
# The hello for key epoch 1.
HELLO24=564b534101280100$CLIENT
HTAG=$(mac $KEY "$(hex VELLUMKEY-SA-HELO)$ID$NONCE$HELLO24" | cut -c1-32)
echo "hello $HELLO24$HTAG"
# A ready reply: route id 0x11223344, generation 7.
REPLY16=564b5352010000004433221107000000
RTAG=$(mac $KEY "$(hex VELLUMKEY-SA-RPLY)$ID$NONCE$CLIENT$REPLY16" | cut -c1-32)
echo "reply $REPLY16$RTAG"
SKEY=$(mac $KEY "$(hex VELLUMKEY-SA-SKEY)$ID$NONCE$CLIENT")
echo "session_key $SKEY"
# A record to the keyboard, sequence 5, carrying the capabilities request of id 1.
FRAME=564b4101011c0000010000000000000000000000f03be543
RECORD16=564b5346010118000500000000000000
FTAG=$(mac $SKEY "$RECORD16$FRAME" | cut -c1-32)
echo "record $RECORD16$FTAG$FRAME"
