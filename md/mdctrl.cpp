// control library: to come
