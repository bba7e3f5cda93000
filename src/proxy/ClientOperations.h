// The client operations and the delivery of pipeline output. The dispatcher runs every
// message a client sends on the event loop that owns the connection, one at a time, in the
// order the messages were read; it creates and feeds the connection's pipeline (which lives
// on the same loop) and hands its destruction to the teardown threads. The consumer appends
// each framed message to the connection's output queue on that same loop, the queue's only
// owner: pipelines call it there; a call from another thread is carried to the loop.
#pragma once

#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "proxy/MessageFraming.h"
#include "shared/ThreadSafety.h"
#include "speech/IPipeline.h"

class ClientDescriptor;
class EventLoop;

// Where pipelines come from. The daemon uses AwsServices; tests may install their own pair.
struct PipelineServices {
    AwsServices::IPipeline* (*create)(const nlohmann::json& parameters, AwsServices::PipelineConsumer consumer,
                                      EventLoop* loop);
    void (*destroy)(AwsServices::IPipeline* pipeline);
    // True while a creation may wait for the network (null: never); such a creation runs on
    // a teardown thread, the connection paused meanwhile, so its loop never waits.
    bool (*creationMayWait)() = nullptr;
};
void setPipelineServices(const PipelineServices& services);
PipelineServices defaultPipelineServices();

// Handles one message (header already in host order) on the connection's loop; the caller
// keeps the buffer.
void dispatchClientMessage(ClientDescriptor* client, const MessageBuffer* buffer) ON_LOOP;

// The create operation: parses text[0..length) (up to its first NUL) as the create-pipeline
// object, creates the pipeline, attaches and starts it. On failure marks the connection.
void createPipeline(const char* text, size_t length, ClientDescriptor* client) ON_LOOP;
// Logs the count of push-text messages not yet told and ends their episode.
void closeTextEpisode(ClientDescriptor* client) ON_LOOP;
// Hands PCM bytes and a marker to the connection's pipeline, or warns that there is none.
void pushPcmToPipeline(ClientDescriptor* client, const unsigned char* pcm, size_t count, uint16_t marker) ON_LOOP;
// Hands the connection's pipeline, if it has one, to a teardown thread to be stopped,
// detached and destroyed; the connection handles nothing more until that is done.
void destroyClientPipeline(ClientDescriptor* client) ON_LOOP;
// stop, setUserData(null), destroy: may wait, so never on an event loop.
void stopAndDestroyPipeline(AwsServices::IPipeline* pipeline);
// Used by a descriptor that is destroyed while it still holds a pipeline.
void releaseOrphanedPipeline(AwsServices::IPipeline* pipeline);

// The pipelines' output callback: cuts data into messages of at most kMaxDataChunk bytes and
// appends them to the connection's output queue. On the connection's loop; called on any
// other thread, it copies the data and carries it there, in the order of the calls.
void mypipelineConsumer(AwsServices::IPipeline* pipeline, unsigned short type, const unsigned char* data,
                        unsigned long length, const char* text, unsigned short index);
