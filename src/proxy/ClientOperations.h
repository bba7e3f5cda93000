// The client operations and the delivery of pipeline output. The dispatcher runs every
// message a client sends on the main executor's thread, one at a time, in the order the
// messages were read; it creates, feeds and destroys the connection's pipeline. The
// consumer runs on the pipelines' event threads and hands each framed message to the main
// executor, the only thread that writes to client sockets.
#pragma once

#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "proxy/MessageFraming.h"
#include "speech/IPipeline.h"

class ClientDescriptor;
class TaskExecutor;

// A message that cannot be handed to the socket within this bound counts as a failed send,
// so a client that stopped reading never holds up the main executor for long.
constexpr int kSendTimeoutMs = 300;

// The executor on which handlers and send tasks run. Set before clients are accepted and
// left in place until the executor is stopped; read by the consumer on any thread.
void setMainExecutor(TaskExecutor* executor);
TaskExecutor* mainExecutor();

// Where pipelines come from. The daemon uses AwsServices; tests may install their own pair.
struct PipelineServices {
    AwsServices::IPipeline* (*create)(const nlohmann::json& parameters, AwsServices::PipelineConsumer consumer);
    void (*destroy)(AwsServices::IPipeline* pipeline);
};
void setPipelineServices(const PipelineServices& services);
PipelineServices defaultPipelineServices();

// Takes a reference on client for the read task and queues it on the main executor under
// the name "clientThread". The buffer and the reference are given back whether the task
// runs or is discarded; false when the executor refused it.
bool queueReadTask(ClientDescriptor* client, MessageBuffer* buffer);

// The read task's body: handles one message (header already in host order), then returns
// the buffer to the pool and gives back the read task's reference on client.
void dispatchClientMessage(ClientDescriptor* client, MessageBuffer* buffer);

// The create operation: parses text[0..length) (up to its first NUL) as the create-pipeline
// object, creates the pipeline, attaches and starts it. On failure marks the connection.
void createPipeline(const char* text, size_t length, ClientDescriptor* client);
// Hands PCM bytes and a marker to the connection's pipeline, or warns that there is none.
void pushPcmToPipeline(ClientDescriptor* client, const unsigned char* pcm, size_t count, uint16_t marker);
// Stops, detaches and destroys the connection's pipeline, if it has one.
void destroyClientPipeline(ClientDescriptor* client);
// Used by a descriptor that is destroyed while it still holds a pipeline.
void releaseOrphanedPipeline(AwsServices::IPipeline* pipeline);

// The pipelines' output callback: cuts data into messages of at most kMaxDataChunk bytes and
// queues one send task per message on the main executor.
void mypipelineConsumer(AwsServices::IPipeline* pipeline, unsigned short type, const unsigned char* data,
                        unsigned long length, const char* text, unsigned short index);
