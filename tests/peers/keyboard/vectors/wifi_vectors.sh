#!/bin/sh
# Reference tags of the keyboard's Wi-Fi datagrams, computed with openssl
# outside the program's code; its output is wifi_vectors.txt.
set -eu
KEY=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
ID=d0d1d2d3d4d5d6d7d8d9dadbdcdddedf
NONCE=404142434445464748494a4b4c4d4e4f
EPOCH=0700
hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
tag() { printf '%s' "$1" | xxd -r -p | openssl dgst -sha256 -mac HMAC -macopt "hexkey:$KEY" | sed 's/.*= //' | cut -c1-32; }
# Start for session 0x0102030405060708, sequence 9.
CMD20=564b434301010000080706050403020109000000
CTAG=$(tag "$(hex VELLUMKEY-CC-AUTH)$ID$NONCE$EPOCH$CMD20")
echo "command $CMD20$CTAG"
# Its acknowledgement with status 0.
ACK20=564b434101010000080706050403020109000000
ATAG=$(tag "$(hex VELLUMKEY-CA-AUTH)$ID$NONCE$EPOCH$ACK20$CTAG")
echo "ack $ACK20$ATAG"
# A streaming heartbeat of session 5, sequence 6: flags 0x000f, port 5000, epoch 7.
HB64=564b484201010000050000000000000006000000564b5344013c0f0088130700$ID$NONCE
HTAG=$(tag "$(hex VELLUMKEY-HB-AUTH)$HB64")
echo "heartbeat $HB64$HTAG"
