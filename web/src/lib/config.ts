/** The service's own origin: song streams, the chat socket and telemetry go there directly. */
export const SERVICE_ORIGIN: string = __QN_SERVICE_ORIGIN__;

/** Host of the media server (covers, images). */
export const MEDIA_HOST: string = __QN_MEDIA_HOST__;
