// Local listeners and the proxy handshakes.
#pragma once

void tcp_accept();
// What an accept that failed with err does, for the listeners and the
// console alike: a want of descriptors or of kernel memory pauses every
// listener; any other failure but a would-block is logged.
void accept_failed(int err);
void process_case_2();
// Tunnel mode: slot indexes from the tunnel control connection.
void tunnel_read_slots();
