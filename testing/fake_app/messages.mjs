// The PlainMsg values the app sends, each {kind: payload} with the fields in wire order.
export const ALL_CAPABILITIES = [
  'terminal_state',
  'snapshot_recovery',
  'exactly_once_input',
  'incremental_scrollback',
  'terminal_transcript',
  'cli_metadata',
  'compression',
  'incremental_attrs',
  'workspace_rpc',
  'terminal_streams',
];

export const hello = (capabilities = ALL_CAPABILITIES, versions = [2]) => ({
  hello_v2: { protocol_versions: versions, capabilities },
});

export const resume = ({ runId = null, stateSeq = 0, snapshotId = null, streamId, lastAck }) => ({
  resume_v2: {
    terminal_run_id: runId,
    last_applied_state_seq: stateSeq,
    last_snapshot_id: snapshotId,
    input_stream_id: streamId,
    last_input_ack: lastAck,
  },
});

export const input = (streamId, seq, bytes) => ({
  input_event_v2: { input_stream_id: streamId, input_seq: seq, bytes: Uint8Array.from(bytes) },
});

export const resize = (seq, cols, rows, streamId, lastAck) => ({
  resize_event_v2: {
    resize_seq: seq,
    cols,
    rows,
    input_stream_id: streamId,
    last_input_ack: lastAck,
  },
});

export const renderAck = (runId, snapshotId, stateSeq) => ({
  render_ack_v2: { terminal_run_id: runId, snapshot_id: snapshotId, applied_state_seq: stateSeq },
});

export const requestSnapshot = (runId, reason, cols, rows) => ({
  request_snapshot_v2: { terminal_run_id: runId, reason, cols, rows },
});

export const requestTranscript = (runId, beforeEntryId, maxEntries) => ({
  request_transcript_v2: {
    terminal_run_id: runId,
    before_entry_id: beforeEntryId,
    max_entries: maxEntries,
  },
});

export const heartbeat = () => 'heartbeat';

// One workspace request; `operation` is {op} or {op, args}. The deadline goes out as a BigInt:
// the encoder writes a Number above 2^32 as a float, which the CLI refuses for a u64.
export const workspaceRequest = ({
  requestId,
  projectId,
  deadlineUnixMs,
  idempotencyKey = null,
  operation,
}) => ({
  workspace_request: {
    request_id: requestId,
    project_id: projectId,
    deadline_unix_ms: BigInt(deadlineUnixMs),
    idempotency_key: idempotencyKey,
    operation,
  },
});
