// Unread counts: raised by new received messages that arrive by event while their device is not
// open, and by the unread pass (every 5 s and on request), which counts the received messages a
// device's history holds that the page had not seen. Opening or clearing a device resets its count.
import { useCallback, useEffect, useRef } from 'react';
import { invokeAnswer } from '../host';
import type { ChatMessage } from '../lib/types';
import { arrival, freshUnread, initialUnreadState, reduceUnread, type UnreadState } from '../lib/unread';
import { useStore } from './useStore';

interface Options {
  // The conversation on screen, whose messages are read as they come.
  openDeviceId(): string | undefined;
  // The devices the 5 s pass goes over.
  deviceIds(): string[];
}

const countsOf = (state: UnreadState) => state.counts;
const ids = (messages: readonly ChatMessage[]) => messages.map((m) => m.message_id);

export function useUnread({ openDeviceId, deviceIds }: Options) {
  const [unreadCounts, dispatch, read] = useStore(reduceUnread, initialUnreadState, countsOf);
  const pass = useRef<Promise<void> | null>(null);
  const passAgain = useRef(false);

  // One pass at a time; a pass asked for during one runs once more over the same devices.
  const reconcileUnread = useCallback(
    async (deviceIdsToCount: string[]): Promise<void> => {
      if (deviceIdsToCount.length === 0) return;
      if (pass.current) {
        passAgain.current = true;
        await pass.current;
        return;
      }
      const run = async () => {
        do {
          passAgain.current = false;
          const open = openDeviceId();
          const counts = await Promise.all(
            deviceIdsToCount.map(async (deviceId) => {
              try {
                // A view: the pass reads the places that changed since the answer it went through last.
                const answer = await invokeAnswer<ChatMessage>('get_chat_history', { deviceId });
                const fresh = freshUnread(read(), deviceId, answer, open);
                dispatch({ type: 'pass-answered', deviceId, answer });
                return [deviceId, fresh] as const;
              } catch (err) {
                console.error(`Failed to reconcile unread messages for ${deviceId}:`, err);
                return [deviceId, 0] as const;
              }
            }),
          );
          dispatch({ type: 'pass-counted', counts });
        } while (passAgain.current);
      };
      pass.current = run().finally(() => {
        pass.current = null;
      });
      await pass.current;
    },
    [openDeviceId, read, dispatch],
  );

  useEffect(() => {
    const timer = setInterval(() => void reconcileUnread(deviceIds()), 5000);
    return () => clearInterval(timer);
  }, [reconcileUnread, deviceIds]);

  // A message event: whether its message is new and the status last seen of it, before it is recorded.
  const arrive = useCallback(
    (message: ChatMessage) => {
      const seen = arrival(read(), message);
      dispatch({ type: 'arrived', message, openDeviceId: openDeviceId() });
      return seen;
    },
    [read, dispatch, openDeviceId],
  );
  const remember = useCallback(
    (deviceId: string, messages: readonly ChatMessage[]) => dispatch({ type: 'seen', deviceId, messages }),
    [dispatch],
  );
  const forget = useCallback((messageIds: string[]) => dispatch({ type: 'forgotten', messageIds }), [dispatch]);
  const opened = useCallback((deviceId: string) => dispatch({ type: 'opened', deviceId }), [dispatch]);
  const cleared = useCallback(
    (deviceId: string, removed: readonly ChatMessage[]) => dispatch({ type: 'cleared', deviceId, messageIds: ids(removed) }),
    [dispatch],
  );
  const removed = useCallback(
    (deviceId: string, messages: readonly ChatMessage[]) => dispatch({ type: 'removed', deviceId, messageIds: ids(messages) }),
    [dispatch],
  );

  return { unreadCounts, reconcileUnread, arrive, remember, forget, opened, cleared, removed };
}

export type Unread = ReturnType<typeof useUnread>;
