# Base of every stand-in image: Debian's static busybox and the stand-in programs, nothing else.
# It carries no version label of its own, so that each image reports only the version it sets, and
# it holds the entry point and the command of the service stand-ins, so that each image adds only
# its own settings. (The engine's default search path already starts with /usr/local/bin.)
FROM scratch
COPY busybox /bin/busybox
RUN ["/bin/busybox", "sh", "-c", "/bin/busybox --install -s /bin && mkdir -p /tmp /root /data/db /data/configdb && chmod 1777 /tmp"]
COPY rootfs/ /
ENTRYPOINT ["docker-entrypoint.sh"]
CMD ["standin"]
