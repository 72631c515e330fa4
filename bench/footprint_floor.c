/* The floor of the idle-footprint benchmark: a program that links nats.c and
 * SQLite, connects to the bus with the installation's token, opens a database
 * in write-ahead-log mode, and then does nothing. What an agent holds beyond
 * this is its own.
 *
 *   footprint_floor DATABASE      (NATS_URL and NATS_AUTH_TOKEN as the agents)
 */
#include <nats/nats.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DATABASE\n", argv[0]);
    return 2;
  }
  const char* url = getenv("NATS_URL");
  const char* token = getenv("NATS_AUTH_TOKEN");
  natsOptions* opts = NULL;
  natsConnection* conn = NULL;
  if (natsOptions_Create(&opts) != NATS_OK || natsOptions_SetURL(opts, url ? url : NATS_DEFAULT_URL) != NATS_OK ||
      (token != NULL && natsOptions_SetToken(opts, token) != NATS_OK) ||
      natsConnection_Connect(&conn, opts) != NATS_OK) {
    fprintf(stderr, "bus connection failed\n");
    return 1;
  }
  sqlite3* db = NULL;
  if (sqlite3_open(argv[1], &db) != SQLITE_OK ||
      sqlite3_exec(db, "PRAGMA journal_mode = WAL; CREATE TABLE IF NOT EXISTS t (k TEXT PRIMARY KEY, v TEXT);",
                   NULL, NULL, NULL) != SQLITE_OK) {
    fprintf(stderr, "database open failed\n");
    return 1;
  }
  printf("floor ready\n");
  fflush(stdout);
  for (;;) pause();
}
