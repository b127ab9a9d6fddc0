// The command words the client sends on the signalling channel, in one table: the channel
// takes only these, so a misspelt or unknown word fails the type check instead of the call.

export const CMD = {
  ping: 'ping',
  // Rooms and their members.
  room_create: 'room_create',
  room_leave: 'room_leave',
  room_message: 'room_message',
  room_messages: 'room_messages',
  recording: 'recording',
  whiteboard_open: 'whiteboard_open',
  history_rooms_remove: 'history_rooms_remove',
  // Media.
  transports_init: 'transports_init',
  transport_connect: 'transport_connect',
  transport_restart_ice: 'transport_restart_ice',
  transport_produce: 'transport_produce',
  acquire_room_streams: 'acquire_room_streams',
  consumer_created: 'consumer_created',
  consumer_pause: 'consumer_pause',
  consumer_resume: 'consumer_resume',
  consumer_set_preferred_layers: 'consumer_set_preferred_layers',
  producer_pause: 'producer_pause',
  producer_resume: 'producer_resume',
  producer_close: 'producer_close',
} as const;

export type Command = (typeof CMD)[keyof typeof CMD];
