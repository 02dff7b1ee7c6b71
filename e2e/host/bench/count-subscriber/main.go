// count-subscriber joins a LiveKit room as an ordinary subscriber, takes only the screen share's video
// and counts what arrives without decoding it: frames (RTP timestamp changes, and marker bits), bytes,
// key frames and packets that never came. It stands in for a viewer in the share benchmark, so the
// sharer's cost is measured on a small machine without a decoder beside it.
//
// Its RTCP is the SDK's own (receiver reports, NACKs, transport-wide feedback); it never asks for a key
// frame itself, so the key frames it counts are the ones the sender and the SFU chose to send.
//
//	KELVRA_LIVEKIT_TOKEN=<token> count-subscriber -url ws://127.0.0.1:7880 [-interval 1s]
//
// Each line read from standard input ("?") is answered on standard output with one JSON object of the
// counts so far (see snapshot). With -interval above zero it also prints a line a second to standard
// error. It leaves the room when standard input ends or on SIGINT/SIGTERM, printing its totals.
package main

import (
	"bufio"
	"context"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"os"
	"os/signal"
	"strings"
	"sync"
	"syscall"
	"time"

	"github.com/livekit/protocol/livekit"
	protoLogger "github.com/livekit/protocol/logger"
	lksdk "github.com/livekit/server-sdk-go/v2"
	"github.com/pion/rtp"
	"github.com/pion/webrtc/v4"
)

func main() {
	url := flag.String("url", "", "LiveKit's WebSocket address (ws://…)")
	interval := flag.Duration("interval", time.Second, "how often to print a line to standard error (0: never)")
	logLevel := flag.String("log-level", "error", "the SDK's and WebRTC's log level (debug, info, warn, error), to standard error")
	flag.Parse()
	token := os.Getenv("KELVRA_LIVEKIT_TOKEN")
	if *url == "" || token == "" {
		fmt.Fprintln(os.Stderr, "count-subscriber: -url and KELVRA_LIVEKIT_TOKEN are needed")
		os.Exit(2)
	}
	l, err := protoLogger.NewZapLogger(&protoLogger.Config{Level: *logLevel})
	if err != nil {
		fmt.Fprintln(os.Stderr, "count-subscriber: log level:", err)
		os.Exit(2)
	}
	lksdk.SetLogger(l)
	if err := run(*url, token, *interval); err != nil {
		fmt.Fprintln(os.Stderr, "count-subscriber:", err)
		os.Exit(1)
	}
}

func run(url, token string, interval time.Duration) error {
	counts := newCounter()
	ctx, stop := signal.NotifyContext(context.Background(), syscall.SIGINT, syscall.SIGTERM)
	defer stop()

	var readers sync.WaitGroup
	subscribe := func(pub *lksdk.RemoteTrackPublication, rp *lksdk.RemoteParticipant) {
		if pub.Kind() != lksdk.TrackKindVideo || pub.Source() != livekit.TrackSource_SCREEN_SHARE {
			return
		}
		if err := pub.SetSubscribed(true); err != nil {
			fmt.Fprintf(os.Stderr, "count-subscriber: subscribing to %s of %s: %v\n", pub.SID(), rp.Identity(), err)
			return
		}
		// Ask for the full size, as a viewer's large stage would.
		pub.SetVideoDimensions(1920, 1080)
	}
	callback := lksdk.NewRoomCallback()
	callback.OnTrackPublished = subscribe
	callback.OnTrackSubscribed = func(track *webrtc.TrackRemote, pub *lksdk.RemoteTrackPublication, _ *lksdk.RemoteParticipant) {
		if track.Kind() != webrtc.RTPCodecTypeVideo {
			return
		}
		readers.Add(1)
		go func() {
			defer readers.Done()
			readTrack(track, counts)
		}()
	}
	disconnected := make(chan struct{})
	var once sync.Once
	callback.OnDisconnected = func() { once.Do(func() { close(disconnected) }) }

	room, err := lksdk.ConnectToRoomWithToken(url, token, callback, lksdk.WithAutoSubscribe(false))
	if err != nil {
		return fmt.Errorf("joining: %w", err)
	}
	fmt.Fprintf(os.Stderr, "count-subscriber: joined room %s\n", room.Name())
	// Shares published before we joined.
	for _, rp := range room.GetRemoteParticipants() {
		for _, p := range rp.TrackPublications() {
			if pub, ok := p.(*lksdk.RemoteTrackPublication); ok && !pub.IsSubscribed() {
				subscribe(pub, rp)
			}
		}
	}

	asked := make(chan struct{})
	go func() {
		defer close(asked)
		in := bufio.NewScanner(os.Stdin)
		out := json.NewEncoder(os.Stdout)
		for in.Scan() {
			if strings.TrimSpace(in.Text()) == "" {
				continue
			}
			if err := out.Encode(counts.snapshot()); err != nil {
				return
			}
		}
	}()

	var tick <-chan time.Time
	if interval > 0 {
		t := time.NewTicker(interval)
		defer t.Stop()
		tick = t.C
	}
	last, lastAt := counts.snapshot(), time.Now()
	for done := false; !done; {
		select {
		case <-ctx.Done():
			done = true
		case <-asked:
			done = true
		case <-disconnected:
			done = true
		case now := <-tick:
			s := counts.snapshot()
			fmt.Fprintln(os.Stderr, rates(last, s, now.Sub(lastAt)))
			last, lastAt = s, now
		}
	}
	room.Disconnect()
	readers.Wait()
	total := counts.snapshot()
	fmt.Fprintf(os.Stderr, "count-subscriber: %d frames (%d with a marker bit), %d key frames, %d packets, %d lost, %d bytes, codec %s\n",
		total.Frames, total.Markers, total.KeyFrames, total.Packets, total.Lost, total.Bytes, total.Codec)
	return nil
}

// readTrack counts the track's packets until it ends.
func readTrack(track *webrtc.TrackRemote, counts *counter) {
	codec := track.Codec().MimeType
	stream := counts.startStream(codec)
	buf := make([]byte, 1500)
	var pkt rtp.Packet
	for {
		n, _, err := track.Read(buf)
		if err != nil {
			if !errors.Is(err, io.EOF) {
				fmt.Fprintf(os.Stderr, "count-subscriber: track %s: %v\n", track.ID(), err)
			}
			return
		}
		if pkt.Unmarshal(buf[:n]) != nil {
			continue
		}
		counts.add(stream, &pkt, n)
	}
}

// rates is one line of what arrived between two snapshots.
func rates(a, b snapshot, over time.Duration) string {
	s := over.Seconds()
	return fmt.Sprintf("count-subscriber: %.1f frames/s, %.2f Mbit/s, key frames %d, lost %d, %s",
		float64(b.Frames-a.Frames)/s, float64(b.Bytes-a.Bytes)*8/s/1e6, b.KeyFrames-a.KeyFrames, b.Lost-a.Lost, b.Codec)
}
