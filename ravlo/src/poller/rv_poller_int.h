// Private to the poller's folder: what a transport tells the poller about the run under way.
#pragma once

// Called by a transport's read that found fd empty ("again") inside fd's own handler run; lets
// the run's end skip a re-arm that would change nothing. Other threads and descriptors: ignored.
void rv_poller_read_again(int fd);
